ALTER TABLE meetings ADD COLUMN input_name TEXT;
ALTER TABLE meetings ADD COLUMN input_transport TEXT;
