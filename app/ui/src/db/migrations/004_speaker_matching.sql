CREATE TABLE IF NOT EXISTS label_candidates (
  meeting_id INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  diar_label TEXT NOT NULL,
  rank INTEGER NOT NULL CHECK (rank IN (1,2)),
  speaker_id INTEGER NOT NULL REFERENCES speakers(id),
  score REAL NOT NULL,
  rule TEXT NOT NULL,
  corrected_before INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  PRIMARY KEY (meeting_id, diar_label, rank),
  UNIQUE (meeting_id, diar_label, speaker_id)
);

CREATE TABLE IF NOT EXISTS assignment_events (
  id INTEGER PRIMARY KEY,
  meeting_id INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  diar_label TEXT NOT NULL,
  speaker_id INTEGER NOT NULL REFERENCES speakers(id),
  score REAL NOT NULL,
  rule TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('auto','review_accept','correction')),
  corrected_from INTEGER REFERENCES speakers(id),
  created_at TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_assignment_events_assignment ON assignment_events(meeting_id,diar_label,kind) WHERE kind IN ('auto','review_accept');
CREATE INDEX IF NOT EXISTS idx_assignment_events_speaker_kind ON assignment_events(speaker_id,kind);
CREATE INDEX IF NOT EXISTS idx_assignment_events_corrected_kind ON assignment_events(corrected_from,kind);
