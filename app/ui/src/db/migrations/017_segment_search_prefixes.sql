-- Transcript search looks at the newest meetings' hits first and the list searches from the
-- second typed letter. The index is rebuilt to keep each doclist newest first, so a search
-- bounded to the newest segments reads only their part of it, and with doclists of every
-- one-, two- and three-letter prefix, so a short prefix is one doclist instead of a merge of
-- every word that begins with it. The rowid stays the segment's id; the hits are the same.
DROP TABLE IF EXISTS segment_search;

CREATE VIRTUAL TABLE segment_search USING fts4(text, tokenize=unicode61 "remove_diacritics=2", prefix="1,2,3", order=DESC);

INSERT INTO segment_search (rowid, text)
SELECT id, text FROM segments WHERE deleted_at IS NULL AND coalesce(text, '') <> '';

-- One segment of the index instead of the many an insert of a whole library leaves.
INSERT INTO segment_search (segment_search) VALUES ('optimize');
