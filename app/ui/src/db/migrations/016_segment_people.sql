-- The meetings list and the speakers list are read at every start: who spoke in each meeting,
-- which remote labels have no speaker yet, where each speaker was seen. Read from the table,
-- each of those scans loads every wide row (words and raw texts) of every meeting; this
-- narrow index of the visible segments answers all three on its own.
CREATE INDEX IF NOT EXISTS idx_segments_people ON segments(meeting_id, track, speaker_id, diar_label, deleted_at) WHERE deleted_at IS NULL;
