// The values the engine client hands to its callers, read from engine events.
import { isPlainObject, isSafeInteger, textOf, type EngineEvent } from "./EngineEvent";

export interface AudioDevice {
  uid: string;
  name: string;
  transport: string;
  isDefaultInput: boolean;
  isDefaultOutput: boolean;
  isAggregate: boolean;
  isPrivate: boolean;
  inputChannels: number;
  outputChannels: number;
  dataSourceID?: number;
  dataSourceName?: string;
}

export interface OutputDevice {
  uid: string;
  name: string;
  transport: string;
  dataSourceID?: number;
  dataSourceName?: string;
}

export type PermissionState = "granted" | "denied" | "not_asked" | "unknown";

export interface PermissionPair {
  microphone: PermissionState;
  systemAudio: PermissionState;
}

export type MicMuteReason = "not_exposed" | "not_settable" | "no_input" | "control_unavailable";

export type MicMuteState =
  | { canSet: true; deviceUid: string; deviceName: string; muted: boolean }
  | { canSet: false; deviceUid: string; deviceName: string; reason: MicMuteReason };

export interface EngineVersion {
  version: string;
  commit: string;
}

export interface ModelStatus {
  id: string;
  name: string;
  present: boolean;
  bytes: number;
  path: string;
}

export interface ModelsStatus {
  models: ModelStatus[];
}

export type ModelPhase = "checking" | "downloading" | "compiling";

export interface ModelProgress {
  stage: string;
  phase?: ModelPhase;
  modelId?: string;
  fraction?: number;
  message?: string;
}

export interface SegmentEmbedding {
  segmentId: number;
  start: number;
  end: number;
  /** 256 numbers of unit length. */
  embedding: number[];
}

export interface EmbeddingBatch {
  modelIdEmbedding: string;
  embeddings: SegmentEmbedding[];
  embeddedSegments: number;
  skippedSegments: number;
  unembeddedSegments: number;
}

export interface SettleOutcome {
  moved: number;
  failures: string[];
  pending: number[];
}

const text = (value: unknown): string => (value === undefined || value === null ? "" : String(value));
const count = (value: unknown): number => {
  const parsed = typeof value === "number" ? value : Number(value);
  return Number.isFinite(parsed) ? parsed : 0;
};

export function parseAudioDevice(event: EngineEvent): AudioDevice {
  const device: AudioDevice = {
    uid: text(event.uid),
    name: text(event.name),
    transport: text(event.transport),
    isDefaultInput: event.is_default_input === true,
    isDefaultOutput: event.is_default_output === true,
    isAggregate: event.is_aggregate === true,
    isPrivate: event.is_private === true,
    inputChannels: count(event.input_channels),
    outputChannels: count(event.output_channels),
  };
  if (isSafeInteger(event.data_source_id)) device.dataSourceID = event.data_source_id;
  if (typeof event.data_source_name === "string") device.dataSourceName = event.data_source_name;
  return device;
}

export function parseOutputDevice(value: unknown): OutputDevice | undefined {
  if (!isPlainObject(value)) return undefined;
  const uid = textOf(value.uid);
  const name = textOf(value.name);
  const transport = textOf(value.transport);
  if (uid === undefined || name === undefined || transport === undefined) return undefined;
  const device: OutputDevice = { uid, name, transport };
  if (isSafeInteger(value.data_source_id)) device.dataSourceID = value.data_source_id;
  if (typeof value.data_source_name === "string") device.dataSourceName = value.data_source_name;
  return device;
}

export const parsePermissions = (event: EngineEvent): PermissionPair => ({
  microphone: event.microphone as PermissionState,
  systemAudio: event.system_audio as PermissionState,
});

export const MALFORMED_MUTE_STATE = "Mic mute state event is malformed.";
const engineMuteReasons = ["not_exposed", "not_settable", "no_input"];

export function parseMicMuteState(event: EngineEvent): MicMuteState {
  const { can_set: canSet, device_uid: deviceUid, device_name: deviceName } = event;
  const ok =
    event.event === "mic_mute_state" &&
    typeof canSet === "boolean" &&
    typeof deviceUid === "string" &&
    typeof deviceName === "string";
  if (ok && canSet && typeof event.muted === "boolean" && !("reason" in event)) {
    return { canSet: true, deviceUid, deviceName, muted: event.muted };
  }
  if (ok && !canSet && !("muted" in event) && engineMuteReasons.includes(event.reason as string)) {
    return { canSet: false, deviceUid, deviceName, reason: event.reason as MicMuteReason };
  }
  throw new Error(MALFORMED_MUTE_STATE);
}

export function parseModelStatus(value: unknown): ModelStatus {
  const entry = isPlainObject(value) ? value : {};
  return {
    id: text(entry.id),
    name: text(entry.name),
    present: entry.present === true,
    bytes: count(entry.bytes),
    path: text(entry.path),
  };
}

const phases: readonly string[] = ["checking", "downloading", "compiling"];

export function parseModelProgress(event: EngineEvent): ModelProgress {
  const report: ModelProgress = { stage: text(event.stage) };
  if (phases.includes(event.phase as string)) report.phase = event.phase as ModelPhase;
  if (typeof event.model_id === "string") report.modelId = event.model_id;
  if (typeof event.fraction === "number") report.fraction = event.fraction;
  if (typeof event.message === "string") report.message = event.message;
  return report;
}
