// Voiceprints: 256 unit-length float32 values, stored as a 1024-byte little-endian BLOB.
export const VOICEPRINT_DIM = 256;
export const VOICEPRINT_BYTES = VOICEPRINT_DIM * 4;

export type Voiceprint = Float32Array | readonly number[];

const HEX = Array.from({ length: 256 }, (_, byte) => byte.toString(16).padStart(2, "0"));

/** The 2048 lower-case hex digits that SQLite's unhex turns into the BLOB. */
export function encodeVoiceprint(values: ArrayLike<number>): string {
  if (values.length !== VOICEPRINT_DIM) throw new Error(`Expected ${VOICEPRINT_DIM} floats, got ${values.length}`);
  const bytes = new Uint8Array(VOICEPRINT_BYTES);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < VOICEPRINT_DIM; i++) view.setFloat32(i * 4, values[i], true);
  const digits = new Array<string>(VOICEPRINT_BYTES);
  for (let i = 0; i < VOICEPRINT_BYTES; i++) digits[i] = HEX[bytes[i]];
  return digits.join("");
}

export function decodeVoiceprint(bytes: ArrayLike<number>): Float32Array {
  if (bytes.length !== VOICEPRINT_BYTES) throw new Error(`Expected a ${VOICEPRINT_BYTES}-byte BLOB, got ${bytes.length}`);
  const view = new DataView(Uint8Array.from(bytes).buffer);
  const values = new Float32Array(VOICEPRINT_DIM);
  for (let i = 0; i < VOICEPRINT_DIM; i++) values[i] = view.getFloat32(i * 4, true);
  return values;
}

/** The decoded BLOB, or null when it is not a voiceprint. */
export function tryDecodeVoiceprint(bytes: unknown): Float32Array | null {
  if (bytes === null || typeof bytes !== "object" || typeof (bytes as ArrayLike<number>).length !== "number") return null;
  try {
    return decodeVoiceprint(bytes as ArrayLike<number>);
  } catch {
    return null;
  }
}

export function voiceprintNorm(values: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < values.length; i++) sum += values[i] * values[i];
  return Math.sqrt(sum);
}

/** An engine vector as a voiceprint: 256 finite numbers of unit length (±0.001), else null. */
export function parseEngineVoiceprint(value: unknown): Float32Array | null {
  if (!Array.isArray(value) || value.length !== VOICEPRINT_DIM) return null;
  if (!value.every((item) => typeof item === "number" && Number.isFinite(item))) return null;
  const values = Float32Array.from(value as number[]);
  return Math.abs(voiceprintNorm(values) - 1) <= 0.001 ? values : null;
}

export function cosineSimilarity(a: ArrayLike<number>, b: ArrayLike<number>): number {
  if (a.length === 0 || b.length === 0) return 0;
  let dot = 0;
  for (let i = 0; i < Math.min(a.length, b.length); i++) dot += a[i] * b[i];
  const aa = voiceprintNorm(a) ** 2;
  const bb = voiceprintNorm(b) ** 2;
  if (aa === 0 || bb === 0) return 0;
  return dot / Math.sqrt(aa * bb);
}

/** The direction of a set: the component-wise sum divided by its length. */
export function voiceprintCentroid(list: ReadonlyArray<ArrayLike<number>>): number[] {
  if (list.length === 0) return [];
  const sum = new Array<number>(list[0].length).fill(0);
  for (const vector of list) for (let i = 0; i < sum.length; i++) sum[i] += vector[i];
  const norm = voiceprintNorm(sum);
  return norm > 0 ? sum.map((value) => value / norm) : sum;
}

export function medianOfPerEmbeddingMax(
  queries: ReadonlyArray<ArrayLike<number>>,
  references: ReadonlyArray<ArrayLike<number>>,
): number {
  if (queries.length === 0 || references.length === 0) return 0;
  const maxima = queries
    .map((query) => {
      let best = Number.NEGATIVE_INFINITY;
      for (const reference of references) best = Math.max(best, cosineSimilarity(query, reference));
      return best;
    })
    .sort((a, b) => a - b);
  const middle = Math.floor(maxima.length / 2);
  return maxima.length % 2 === 1 ? maxima[middle] : (maxima[middle - 1] + maxima[middle]) / 2;
}

export type ScoringRule = "max" | "mean_top_3" | "centroid" | "median_of_per_embedding_max";
export const MATCH_RULE: ScoringRule = "median_of_per_embedding_max";

export function similarityByRule(
  queries: ReadonlyArray<ArrayLike<number>>,
  references: ReadonlyArray<ArrayLike<number>>,
  rule: string,
): number {
  if (queries.length === 0 || references.length === 0) return 0;
  if (rule === "median_of_per_embedding_max") return medianOfPerEmbeddingMax(queries, references);
  if (rule === "centroid") return cosineSimilarity(voiceprintCentroid(queries), voiceprintCentroid(references));
  const scores = queries.flatMap((query) => references.map((reference) => cosineSimilarity(query, reference)));
  scores.sort((a, b) => b - a);
  if (rule === "max") return scores[0];
  const top = scores.slice(0, 3);
  return top.reduce((sum, value) => sum + value, 0) / top.length;
}
