export type MeetingStatus = "recording" | "paused" | "processing" | "ready" | "error" | "discarded";
export type Track = "mic" | "system";
export type Assignment = "unassigned" | "auto" | "human_confirmed" | "channel";

export interface MeetingRow {
  id: number;
  folder: string;
  root_directory: string | null;
  title: string;
  started_at: string;
  ended_at: string | null;
  duration_s: number | null;
  paused_s: number;
  audio_bytes: number;
  audio_deleted_at: string | null;
  trigger_app: string | null;
  input_name: string | null;
  input_transport: string | null;
  expected_speakers: number | null;
  status: MeetingStatus;
  error: string | null;
  model_id_asr: string | null;
  model_id_diar: string | null;
  model_id_embedding: string | null;
  created_at: string;
  updated_at: string;
}

export interface SegmentRow {
  id: number;
  meeting_id: number;
  track: Track;
  start: number;
  end: number;
  speaker_id: number | null;
  diar_label: string | null;
  text: string | null;
  words: string | null;
  confidence: number | null;
  assignment: Assignment;
  raw_text: string | null;
  raw_words: string | null;
  dictionary_replacements: number;
  split_from: number | null;
  manual_text: string | null;
  manual_words: string | null;
  deleted_at: string | null;
  suppression_reason: "echo" | "mic_silence" | null;
}

/** A segment as the meeting view reads it, with its label's automatic match. */
export interface DetailSegment extends SegmentRow {
  auto_match_score: number | null;
  auto_match_rule: string | null;
}

export interface SpeakerRow {
  id: number;
  display_name: string;
  aliases: string | null;
  is_me: number;
  notes: string | null;
  created_at: string;
  updated_at: string;
}

export interface MeetingDetail {
  meeting: MeetingRow;
  segments: DetailSegment[];
  speakers: SpeakerRow[];
  playbackMicSegments: DetailSegment[];
}
