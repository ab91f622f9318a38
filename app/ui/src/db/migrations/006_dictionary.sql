ALTER TABLE segments ADD COLUMN raw_text TEXT;
ALTER TABLE segments ADD COLUMN raw_words TEXT;
ALTER TABLE segments ADD COLUMN dictionary_replacements INTEGER NOT NULL DEFAULT 0;
UPDATE segments SET raw_text = text, raw_words = words;

CREATE TABLE dictionary_rules (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  replacement TEXT NOT NULL,
  normalized_source TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
