// Whether a stopped recording holds audio at all: the counts the recorder reported when
// it has them, else the track files the meeting folder holds.
import { finiteNumber, type EngineEvent } from "../engine/EngineEvent";
import type { NoAudio } from "./RecordingState";
import type { RuntimeCore } from "./RuntimeCore";

const pairOf = (a: unknown, b: unknown): [number, number] | undefined => {
  const x = finiteNumber(a);
  const y = finiteNumber(b);
  return x !== undefined && y !== undefined ? [x, y] : undefined;
};

/**
 * What the recorder's own counts say about a stopped recording: "audio", the sizes of its
 * silent tracks, or "unknown" when it sent no counts. Frames written decide before sizes:
 * a FLAC file that holds only its header has bytes but no audio.
 */
export function noAudioFromCounts(event: EngineEvent): NoAudio | "audio" | "unknown" {
  const bytes = pairOf(event.mic_bytes, event.system_bytes);
  const frames = pairOf(event.mic_frames_written, event.system_frames_written);
  const sizes = (): NoAudio => ({ micBytes: Math.max(0, bytes?.[0] ?? 0), systemBytes: Math.max(0, bytes?.[1] ?? 0) });
  if (frames !== undefined) return frames[0] > 0 || frames[1] > 0 ? "audio" : sizes();
  if (bytes !== undefined) return bytes[0] > 0 || bytes[1] > 0 ? "audio" : sizes();
  return "unknown";
}

/**
 * Undefined when the recording holds audio, else the sizes of its tracks. Without counts
 * from the recorder, the track files decide: audio bytes and a track that lasts.
 */
export async function judgeNoAudio(rt: RuntimeCore, meetingId: number | undefined, event: EngineEvent): Promise<NoAudio | undefined> {
  const counted = noAudioFromCounts(event);
  if (counted === "audio") return undefined;
  if (counted !== "unknown") return counted;
  if (meetingId === undefined) return undefined;
  try {
    const folder = await rt.meetingPath(meetingId);
    if (folder === undefined) return undefined;
    const { files } = rt.env;
    const durations = await Promise.all(
      (["mic", "system"] as const).map(async (track) => (await rt.env.inspectTrack(await files.trackPath(folder, track)))?.duration_s),
    );
    const audible = (await files.audioBytes(folder)) > 0 && durations.some((d) => typeof d === "number" && d > 0);
    return audible ? undefined : { micBytes: 0, systemBytes: 0 };
  } catch {
    return { micBytes: 0, systemBytes: 0 };
  }
}

