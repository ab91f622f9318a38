// The microphone mute control as the popover and the widget show it.
import type { MicMuteState } from "../engine/EngineValues";

export const UNKNOWN_MUTE_STATE: MicMuteState = { canSet: false, deviceUid: "", deviceName: "", reason: "control_unavailable" };

export const muteReasonText = (reason: string): string =>
  reason === "not_exposed" || reason === "not_settable"
    ? "Hardware mute is not available for this microphone."
    : "Microphone mute control is unavailable.";

/** Changes when the device or its mute state (or the reason it has none) changes; a pending press ends then. */
export const muteKey = (state: MicMuteState): string =>
  JSON.stringify([state.deviceUid, state.canSet ? state.muted : state.reason]);

export const isMuted = (state: MicMuteState): boolean => state.canSet && state.muted;

/** The state a page received, or null when it is not one. */
export function parseMuteState(value: unknown): MicMuteState | null {
  if (value === null || typeof value !== "object") return null;
  const { canSet, deviceUid, deviceName, muted, reason } = value as Record<string, unknown>;
  const uid = typeof deviceUid === "string" ? deviceUid : "";
  const name = typeof deviceName === "string" ? deviceName : "";
  if (canSet === true) return { canSet: true, deviceUid: uid, deviceName: name, muted: muted === true };
  if (canSet !== false) return null;
  const known = ["not_exposed", "not_settable", "no_input", "control_unavailable"] as const;
  const why = known.find((candidate) => candidate === reason) ?? "control_unavailable";
  return { canSet: false, deviceUid: uid, deviceName: name, reason: why };
}
