// What a meeting's `process` child has reported so far: the stage it is in, and the
// segments and model names collected for storing once it is done.
import type { ProcessedSegment } from "../meetings/ProcessingResults";

export const PROCESSING_STAGES = ["models", "resample", "asr_mic", "asr_system", "diarize", "merge"] as const;

export interface ProgressEntry {
  stage: (typeof PROCESSING_STAGES)[number] | "unknown";
  rawStage?: string;
  fraction?: number;
  message?: string;
}

export interface Collector {
  segments: ProcessedSegment[];
  modelIdAsr: string;
  modelIdDiar: string;
  modelIdEmbedding: string;
}

export type ProcessingResult = Collector;
