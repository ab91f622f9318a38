CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS speakers (
  id INTEGER PRIMARY KEY,
  display_name TEXT NOT NULL,
  aliases TEXT,
  is_me INTEGER NOT NULL DEFAULT 0,
  notes TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS meetings (
  id INTEGER PRIMARY KEY,
  folder TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_s REAL,
  paused_s REAL NOT NULL DEFAULT 0,
  trigger_app TEXT,
  status TEXT NOT NULL,
  error TEXT,
  updated_at TEXT NOT NULL,
  audio_bytes INTEGER NOT NULL DEFAULT 0,
  audio_deleted_at TEXT,
  model_id_asr TEXT,
  model_id_diar TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS segments (
  id INTEGER PRIMARY KEY,
  meeting_id INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  track TEXT NOT NULL,
  start REAL NOT NULL,
  end REAL NOT NULL,
  speaker_id INTEGER REFERENCES speakers(id),
  diar_label TEXT,
  text TEXT,
  words TEXT,
  confidence REAL,
  assignment TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS embeddings (
  id INTEGER PRIMARY KEY,
  speaker_id INTEGER REFERENCES speakers(id) ON DELETE CASCADE,
  segment_id INTEGER REFERENCES segments(id) ON DELETE SET NULL,
  vector BLOB NOT NULL,
  dim INTEGER NOT NULL,
  model_id TEXT NOT NULL,
  meeting_id INTEGER REFERENCES meetings(id) ON DELETE SET NULL,
  seg_start REAL,
  seg_end REAL,
  quality REAL,
  provenance TEXT NOT NULL,
  is_negative INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_segments_meeting ON segments(meeting_id, start);
CREATE INDEX IF NOT EXISTS idx_embeddings_speaker ON embeddings(speaker_id, model_id);

INSERT INTO speakers (display_name, is_me, created_at, updated_at)
SELECT 'Me', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE NOT EXISTS (SELECT 1 FROM speakers WHERE is_me = 1);
