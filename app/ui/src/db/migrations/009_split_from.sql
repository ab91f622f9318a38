ALTER TABLE segments ADD COLUMN split_from INTEGER;
