ALTER TABLE meetings ADD COLUMN root_directory TEXT;
