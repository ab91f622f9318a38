// Whether a window logs interactions: from settings broadcasts, and at start from the
// library (windows that read it) or from the main window (the small windows, which do not).
import { emitTo, listen } from "../host";
import { askUntilAnswered } from "../shared/askUntilAnswered";
import { loadSettings } from "../settings/SettingsStore";
import type { InteractionLog } from "./InteractionLog";
import { isRecord } from "../shared/isRecord";

export const SETTING_REQUEST = "tolvek:interaction-log-setting-request";
export const SETTING_REPLY = "tolvek:interaction-log-setting-reply";
export const HANDSHAKE_FIRST_DELAY_MS = 50;
export const HANDSHAKE_MAX_DELAY_MS = 1600;
export const HANDSHAKE_TIMEOUT_MS = 5000;
export const NO_REPLY = "main did not reply with the interaction log setting";

/** The windows that ask the main window instead of reading the library. */
const askingWindows = new Set(["popover", "widget", "prompt"]);

/**
 * Asks the main window, repeating with growing pauses, since the main window may start
 * after this one.
 */
export const requestInteractionLogSetting = (windowLabel: string): Promise<boolean> =>
  askUntilAnswered({
    request: SETTING_REQUEST,
    payload: { windowLabel },
    reply: SETTING_REPLY,
    answer: (reply) => (typeof reply.interactionLog === "boolean" ? { value: reply.interactionLog } : undefined),
    firstDelayMs: HANDSHAKE_FIRST_DELAY_MS,
    growth: 2,
    maxDelayMs: HANDSHAKE_MAX_DELAY_MS,
    timeoutMs: HANDSHAKE_TIMEOUT_MS,
    timeoutMessage: NO_REPLY,
  });

/** The main window's side: each request answered once, with the setting freshly read. */
export function answerInteractionLogSettingRequests(load = loadSettings): () => void {
  const answered = new Set<string>();
  let stopped = false;
  let unlisten: (() => Promise<void>) | null = null;
  listen<unknown>(SETTING_REQUEST, ({ payload }) => {
    if (!isRecord(payload) || typeof payload.requestId !== "string" || typeof payload.windowLabel !== "string") return;
    const { requestId, windowLabel } = payload;
    if (!askingWindows.has(windowLabel) || answered.has(requestId)) return;
    answered.add(requestId);
    load()
      .then((settings) => emitTo(windowLabel, SETTING_REPLY, { requestId, interactionLog: settings.interactionLog }))
      .catch((error) => {
        // Forgotten, so the window's next repetition is answered.
        answered.delete(requestId);
        console.error("interaction log setting reply failed", error);
      });
  }).then(
    (stop) => {
      if (stopped) void stop().catch(() => undefined);
      else unlisten = stop;
    },
    (error) => console.error("interaction log setting reply failed", error),
  );
  return () => {
    stopped = true;
    void unlisten?.().catch(() => undefined);
  };
}

/**
 * Applies the setting to `log`: every broadcast value, and the value fetched at start
 * unless a broadcast came first. Returns the way to stop listening.
 */
export function followInteractionLogSetting(log: Pick<InteractionLog, "setEnabled">, windowLabel: string): () => void {
  let explicit = false;
  let stopped = false;
  let unlisten: (() => Promise<void>) | null = null;
  listen<unknown>("tolvek:settings-updated", ({ payload }) => {
    if (stopped || !isRecord(payload) || typeof payload.interactionLog !== "boolean") return;
    explicit = true;
    log.setEnabled(payload.interactionLog);
  }).then(
    (stop) => {
      if (stopped) {
        void stop().catch(() => undefined);
        return;
      }
      unlisten = stop;
      const fetching = askingWindows.has(windowLabel)
        ? requestInteractionLogSetting(windowLabel)
        : loadSettings().then((settings) => settings.interactionLog);
      fetching.then(
        (enabled) => {
          if (!explicit && !stopped) log.setEnabled(enabled);
        },
        (error) => console.error("interaction log settings load failed", error),
      );
    },
    (error) => {
      log.setEnabled(false);
      console.error("interaction log settings listener failed", error);
    },
  );
  return () => {
    stopped = true;
    void unlisten?.().catch(() => undefined);
  };
}
