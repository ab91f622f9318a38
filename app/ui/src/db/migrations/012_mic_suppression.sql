ALTER TABLE segments ADD COLUMN suppression_reason TEXT;
