INSERT OR IGNORE INTO settings (key, value) VALUES
  ('excluded_bundle_ids', '["com.apple.systempreferences","dev.duzodozi.rariva","com.apple.Siri","com.apple.SiriNCService","ai.krisp.krispMac","com.electron.wispr-flow","com.superduper.superwhisper"]'),
  ('default_excludes_version', '0'),
  ('default_excludes_removed', '[]');
