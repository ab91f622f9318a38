CREATE TABLE assignment_events_new (
  id INTEGER PRIMARY KEY,
  meeting_id INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  diar_label TEXT NOT NULL,
  speaker_id INTEGER NOT NULL REFERENCES speakers(id),
  score REAL NOT NULL,
  rule TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('auto','review_accept','correction','unassign')),
  corrected_from INTEGER REFERENCES speakers(id),
  created_at TEXT NOT NULL
);

INSERT INTO assignment_events_new (id, meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at)
SELECT id, meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at FROM assignment_events;

DROP TABLE assignment_events;
ALTER TABLE assignment_events_new RENAME TO assignment_events;

CREATE UNIQUE INDEX idx_assignment_events_assignment ON assignment_events(meeting_id,diar_label,kind) WHERE kind IN ('auto','review_accept');
CREATE INDEX idx_assignment_events_speaker_kind ON assignment_events(speaker_id,kind);
CREATE INDEX idx_assignment_events_corrected_kind ON assignment_events(corrected_from,kind);
