DELETE FROM label_candidates WHERE speaker_id IN (
  SELECT id FROM speakers
  WHERE is_me = 0
    AND display_name IN ('Sample Speaker A', 'Sample Speaker B', 'Sample Speaker C')
    AND NOT EXISTS (SELECT 1 FROM segments WHERE segments.speaker_id = speakers.id)
);

DELETE FROM assignment_events
WHERE speaker_id IN (
  SELECT id FROM speakers
  WHERE is_me = 0
    AND display_name IN ('Sample Speaker A', 'Sample Speaker B', 'Sample Speaker C')
    AND NOT EXISTS (SELECT 1 FROM segments WHERE segments.speaker_id = speakers.id)
) OR corrected_from IN (
  SELECT id FROM speakers
  WHERE is_me = 0
    AND display_name IN ('Sample Speaker A', 'Sample Speaker B', 'Sample Speaker C')
    AND NOT EXISTS (SELECT 1 FROM segments WHERE segments.speaker_id = speakers.id)
);

DELETE FROM speakers
WHERE is_me = 0
  AND display_name IN ('Sample Speaker A', 'Sample Speaker B', 'Sample Speaker C')
  AND NOT EXISTS (SELECT 1 FROM segments WHERE segments.speaker_id = speakers.id);
