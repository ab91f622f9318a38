-- Transcript search joins every matching segment to its meeting; read from the table, each
-- of tens of thousands of hits loads a wide row (words and raw texts), while this narrow
-- index answers the join on its own.
CREATE INDEX IF NOT EXISTS idx_segments_lookup ON segments(id, meeting_id, start, deleted_at);
