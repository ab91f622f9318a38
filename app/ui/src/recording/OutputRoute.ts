// What the recorder reports about where the call's sound goes and how the tracks fare,
// turned into the notices and warnings the tray, popover and widget show.
import type { OutputDevice } from "../engine/EngineValues";
import type { OutputRouteAnswer } from "../settings/Settings";

export type TrackCondition = "ok" | "silent" | "no_buffers";

export interface TrackHealth {
  mic: TrackCondition;
  system: TrackCondition;
}

export const healthyTracks = (): TrackHealth => ({ mic: "ok", system: "ok" });

const conditions: readonly string[] = ["ok", "silent", "no_buffers"];

export function parseTrackHealth(mic: unknown, system: unknown): TrackHealth | undefined {
  return conditions.includes(mic as string) && conditions.includes(system as string)
    ? { mic: mic as TrackCondition, system: system as TrackCondition }
    : undefined;
}

/** The four-character code of a built-in speaker data source ("ispk"). */
export const BUILT_IN_SPEAKER_SOURCE = 1769173099;

export type RouteKind = "safe" | "speakers" | "ask";

export interface ClassifiedRoute extends OutputDevice {
  kind: RouteKind;
}

export function classifyOutputRoute(
  device: OutputDevice,
  answers: Readonly<Record<string, OutputRouteAnswer>>,
): ClassifiedRoute {
  const transport = device.transport.toLowerCase();
  if (transport === "bluetooth" || transport === "bluetooth-le") return { ...device, kind: "safe" };
  if (transport === "built-in" && device.uid !== "" && device.dataSourceID !== undefined) {
    const source = device.dataSourceName ?? "";
    if (device.dataSourceID === BUILT_IN_SPEAKER_SOURCE || /\bspeakers?\b/i.test(source)) return { ...device, kind: "speakers" };
    if (/\bheadphones?\b/i.test(source)) return { ...device, kind: "safe" };
  }
  const answer = Object.prototype.hasOwnProperty.call(answers, device.uid) ? answers[device.uid] : undefined;
  if (answer === "headphones") return { ...device, kind: "safe" };
  if (answer === "speakers") return { ...device, kind: "speakers" };
  return { ...device, kind: "ask" };
}

export interface OutputRouteNotice {
  kind: "speaker" | "question";
  uid: string;
  name: string;
}

export function outputRouteNoticeFor(route: ClassifiedRoute | null | undefined): OutputRouteNotice | null {
  if (!route || route.kind === "safe") return null;
  return { kind: route.kind === "speakers" ? "speaker" : "question", uid: route.uid, name: route.name || "Audio output" };
}

export function trackWarnings(health: TrackHealth, micMuted: boolean): string[] {
  const warnings: string[] = [];
  if (health.mic === "silent" && !micMuted) warnings.push("Microphone audio is silent. Check your input.");
  if (health.mic === "no_buffers") warnings.push("No microphone audio buffers are arriving. Check your input.");
  if (health.system === "silent") warnings.push("No system audio yet. If call audio is playing, check capture access.");
  if (health.system === "no_buffers") warnings.push("No system audio buffers are arriving. Check capture access.");
  return warnings;
}
