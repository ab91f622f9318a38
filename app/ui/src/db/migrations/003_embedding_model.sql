ALTER TABLE meetings ADD COLUMN model_id_embedding TEXT;
CREATE INDEX IF NOT EXISTS idx_embeddings_segment ON embeddings(segment_id);
