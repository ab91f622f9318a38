export type StatusTagState =
  | "recording"
  | "paused"
  | "processing"
  | "ready"
  | "attention"
  | "failed"
  | "discarded"
  | "neutral";
