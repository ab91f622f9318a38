ALTER TABLE meetings ADD COLUMN expected_speakers INTEGER;
