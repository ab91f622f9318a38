-- Who spoke in each meeting and which of its remote labels have no speaker yet: the meetings
-- list asks at every start and after every library change, and read from the segments both
-- answers cost a pass over every segment of the library. These tables hold them instead, per
-- meeting and speaker (or label) with the number of visible segments behind it, and the
-- triggers keep them with every write to the segments, whoever makes it. A row goes when its
-- last segment does, so a row is there exactly when the segments' own query would find it.
-- Made anew whatever an earlier attempt left, and filled from the segments.
DROP TRIGGER IF EXISTS meeting_people_ai;
DROP TRIGGER IF EXISTS meeting_people_ad;
DROP TRIGGER IF EXISTS meeting_people_au;
DROP TRIGGER IF EXISTS meeting_attendees_ai;
DROP TRIGGER IF EXISTS meeting_attendees_ad;
DROP TABLE IF EXISTS meeting_speakers;
DROP TABLE IF EXISTS meeting_attendees;
DROP TABLE IF EXISTS meeting_unassigned_labels;

-- Segments not deleted with a speaker.
CREATE TABLE meeting_speakers (
  meeting_id INTEGER NOT NULL,
  speaker_id INTEGER NOT NULL,
  segments INTEGER NOT NULL,
  PRIMARY KEY (meeting_id, speaker_id)
) WITHOUT ROWID;

-- Each meeting's speakers of meeting_speakers as one JSON array of their ids: read row by
-- row, a large library's lists of speakers took longer than the list of meetings itself.
-- Made anew for a meeting only when a speaker joins or leaves it.
CREATE TABLE meeting_attendees (
  meeting_id INTEGER NOT NULL PRIMARY KEY,
  speakers TEXT NOT NULL
) WITHOUT ROWID;

-- Remote segments not deleted with a diarization label and no speaker.
CREATE TABLE meeting_unassigned_labels (
  meeting_id INTEGER NOT NULL,
  diar_label TEXT NOT NULL,
  segments INTEGER NOT NULL,
  PRIMARY KEY (meeting_id, diar_label)
) WITHOUT ROWID;

-- Filled before the triggers exist, so that each meeting's array is made once, not once for
-- each of its speakers.
INSERT INTO meeting_speakers (meeting_id, speaker_id, segments)
SELECT meeting_id, speaker_id, COUNT(*) FROM segments
WHERE deleted_at IS NULL AND speaker_id IS NOT NULL
GROUP BY meeting_id, speaker_id;

INSERT INTO meeting_unassigned_labels (meeting_id, diar_label, segments)
SELECT meeting_id, diar_label, COUNT(*) FROM segments
WHERE track = 'system' AND deleted_at IS NULL AND speaker_id IS NULL AND diar_label IS NOT NULL
GROUP BY meeting_id, diar_label;

INSERT INTO meeting_attendees (meeting_id, speakers)
SELECT meeting_id, json_group_array(speaker_id) FROM meeting_speakers GROUP BY meeting_id;

CREATE TRIGGER meeting_people_ai AFTER INSERT ON segments
WHEN new.deleted_at IS NULL
BEGIN
  INSERT INTO meeting_speakers (meeting_id, speaker_id, segments)
  SELECT new.meeting_id, new.speaker_id, 1 WHERE new.speaker_id IS NOT NULL
  ON CONFLICT (meeting_id, speaker_id) DO UPDATE SET segments = segments + 1;
  INSERT INTO meeting_unassigned_labels (meeting_id, diar_label, segments)
  SELECT new.meeting_id, new.diar_label, 1 WHERE new.track = 'system' AND new.speaker_id IS NULL AND new.diar_label IS NOT NULL
  ON CONFLICT (meeting_id, diar_label) DO UPDATE SET segments = segments + 1;
END;

CREATE TRIGGER meeting_people_ad AFTER DELETE ON segments
WHEN old.deleted_at IS NULL
BEGIN
  UPDATE meeting_speakers SET segments = segments - 1
  WHERE meeting_id = old.meeting_id AND speaker_id = old.speaker_id;
  DELETE FROM meeting_speakers WHERE meeting_id = old.meeting_id AND speaker_id = old.speaker_id AND segments <= 0;
  UPDATE meeting_unassigned_labels SET segments = segments - 1
  WHERE old.track = 'system' AND old.speaker_id IS NULL AND meeting_id = old.meeting_id AND diar_label = old.diar_label;
  DELETE FROM meeting_unassigned_labels WHERE meeting_id = old.meeting_id AND diar_label = old.diar_label AND segments <= 0;
END;

-- The old row leaves what it counted in and the new one joins its own: a speaker assigned,
-- a label renamed, a segment deleted or brought back, moved to another meeting or track.
CREATE TRIGGER meeting_people_au AFTER UPDATE OF meeting_id, track, speaker_id, diar_label, deleted_at ON segments
WHEN old.deleted_at IS NULL OR new.deleted_at IS NULL
BEGIN
  UPDATE meeting_speakers SET segments = segments - 1
  WHERE old.deleted_at IS NULL AND meeting_id = old.meeting_id AND speaker_id = old.speaker_id;
  DELETE FROM meeting_speakers WHERE meeting_id = old.meeting_id AND speaker_id = old.speaker_id AND segments <= 0;
  UPDATE meeting_unassigned_labels SET segments = segments - 1
  WHERE old.deleted_at IS NULL AND old.track = 'system' AND old.speaker_id IS NULL
    AND meeting_id = old.meeting_id AND diar_label = old.diar_label;
  DELETE FROM meeting_unassigned_labels WHERE meeting_id = old.meeting_id AND diar_label = old.diar_label AND segments <= 0;
  INSERT INTO meeting_speakers (meeting_id, speaker_id, segments)
  SELECT new.meeting_id, new.speaker_id, 1 WHERE new.deleted_at IS NULL AND new.speaker_id IS NOT NULL
  ON CONFLICT (meeting_id, speaker_id) DO UPDATE SET segments = segments + 1;
  INSERT INTO meeting_unassigned_labels (meeting_id, diar_label, segments)
  SELECT new.meeting_id, new.diar_label, 1
  WHERE new.deleted_at IS NULL AND new.track = 'system' AND new.speaker_id IS NULL AND new.diar_label IS NOT NULL
  ON CONFLICT (meeting_id, diar_label) DO UPDATE SET segments = segments + 1;
END;

CREATE TRIGGER meeting_attendees_ai AFTER INSERT ON meeting_speakers
BEGIN
  DELETE FROM meeting_attendees WHERE meeting_id = new.meeting_id;
  INSERT INTO meeting_attendees (meeting_id, speakers)
  SELECT meeting_id, json_group_array(speaker_id) FROM meeting_speakers WHERE meeting_id = new.meeting_id GROUP BY meeting_id;
END;

CREATE TRIGGER meeting_attendees_ad AFTER DELETE ON meeting_speakers
BEGIN
  DELETE FROM meeting_attendees WHERE meeting_id = old.meeting_id;
  INSERT INTO meeting_attendees (meeting_id, speakers)
  SELECT meeting_id, json_group_array(speaker_id) FROM meeting_speakers WHERE meeting_id = old.meeting_id GROUP BY meeting_id;
END;
