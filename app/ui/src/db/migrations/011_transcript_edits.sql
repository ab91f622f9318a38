ALTER TABLE segments ADD COLUMN manual_text TEXT;
ALTER TABLE segments ADD COLUMN manual_words TEXT;
ALTER TABLE segments ADD COLUMN deleted_at TEXT;
