CREATE VIRTUAL TABLE segment_search USING fts4(text, tokenize=unicode61 "remove_diacritics=2");

CREATE TRIGGER segment_search_ai AFTER INSERT ON segments
WHEN new.deleted_at IS NULL AND coalesce(new.text, '') <> ''
BEGIN
  INSERT INTO segment_search (rowid, text) VALUES (new.id, new.text);
END;

CREATE TRIGGER segment_search_ad AFTER DELETE ON segments
BEGIN
  DELETE FROM segment_search WHERE rowid = old.id;
END;

CREATE TRIGGER segment_search_au AFTER UPDATE OF text, deleted_at ON segments
BEGIN
  DELETE FROM segment_search WHERE rowid = old.id;
  INSERT INTO segment_search (rowid, text)
  SELECT new.id, new.text WHERE new.deleted_at IS NULL AND coalesce(new.text, '') <> '';
END;

INSERT INTO segment_search (rowid, text)
SELECT id, text FROM segments WHERE deleted_at IS NULL AND coalesce(text, '') <> '';
