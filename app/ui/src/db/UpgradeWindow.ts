// The small "Updating Tolvek" window: created hidden, sized once its page reports the
// size of its content area, so that the content is exactly the working size.
import { emitTo, listen, type Unlisten } from "../host/events";
import { windowByLabel } from "../host/window";
import { centerWindow, createWebviewWindow, destroyWindow, setWindowSize } from "../host/webview";
import { errorText, toError } from "../shared/errors";
import { upgradeWindowTitle, type UpgradeState } from "./UpgradeState";

export const WORKING_SIZE = { width: 420, height: 170 };
export const FAILURE_SIZE = { width: 420, height: 208 };
/** A failure's text never makes the window taller than this. */
export const FAILURE_MAX_HEIGHT = 560;
const PAINT_TIMEOUT_MS = 5000;
/**
 * A window that opens on a failure is all there is left to show, and a new page can take
 * more than 5 s to paint on a loaded machine: it is given this long before the native
 * dialog stands in for it.
 */
const FAILURE_PAINT_TIMEOUT_MS = 60_000;
const LABEL = "upgrade";

export class UpgradeWindowCancelledError extends Error {
  constructor() {
    super("The upgrade window was cancelled before it was shown.");
    this.name = "UpgradeWindowCancelledError";
  }
}

export interface UpgradeWindowHandle {
  show(): Promise<void>;
  resizeForFailure(): Promise<void>;
  destroy(): Promise<void>;
  publish(payload: { requestId: string; state: UpgradeState }): Promise<void>;
}

export interface UpgradeRequest {
  requestId: string;
  state: UpgradeState;
}

/** The shell operations the window needs; tests put their own in place. */
export interface UpgradeWindowShell {
  onReady(handler: (payload: { requestId?: unknown; clientWidth?: unknown; clientHeight?: unknown; contentHeight?: unknown }) => void): Promise<Unlisten>;
  create(url: string, title: string): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  center(): Promise<void>;
  show(): Promise<void>;
  destroy(): Promise<void>;
  publish(payload: unknown): Promise<void>;
}

export const hostUpgradeShell: UpgradeWindowShell = {
  onReady: (handler) => listen<Parameters<typeof handler>[0]>("tolvek:upgrade-ready", (event) => handler(event.payload ?? {})),
  create: (url, title) =>
    createWebviewWindow(LABEL, {
      url,
      title,
      width: WORKING_SIZE.width,
      height: WORKING_SIZE.height,
      center: true,
      resizable: false,
      closable: false,
      visible: false,
      focus: true,
    }),
  setSize: (width, height) => setWindowSize(LABEL, width, height),
  center: () => centerWindow(LABEL),
  show: async () => {
    await windowByLabel(LABEL).show();
    await windowByLabel(LABEL).setFocus();
  },
  destroy: () => destroyWindow(LABEL),
  publish: (payload) => emitTo(LABEL, "tolvek:upgrade-state", payload),
};

const inset = (full: number, client: unknown) => Math.max(0, full - (typeof client === "number" ? client : full));

export async function createUpgradeWindow(
  request: UpgradeRequest,
  signal: AbortSignal,
  shell: UpgradeWindowShell = hostUpgradeShell,
): Promise<UpgradeWindowHandle> {
  let creating: Promise<boolean> | null = null;
  let unlisten: Unlisten | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let onAbort: (() => void) | null = null;
  let insets = { width: 0, height: 0 };
  // A window that opens on a failure is as tall as its page says its text needs.
  let failureHeight = FAILURE_SIZE.height;
  const paintLimit = request.state.kind === "failed" ? FAILURE_PAINT_TIMEOUT_MS : PAINT_TIMEOUT_MS;
  try {
    await new Promise<void>((resolve, reject) => {
      let settled = false;
      const settle = (error?: Error) => {
        if (settled) return;
        settled = true;
        if (error) reject(error);
        else resolve();
      };
      shell
        .onReady((payload) => {
          if (payload.requestId !== request.requestId) return;
          insets = {
            width: inset(WORKING_SIZE.width, payload.clientWidth),
            height: inset(WORKING_SIZE.height, payload.clientHeight),
          };
          const needed = payload.contentHeight;
          if (request.state.kind === "failed" && typeof needed === "number" && Number.isFinite(needed)) {
            failureHeight = Math.min(FAILURE_MAX_HEIGHT, Math.max(FAILURE_SIZE.height, Math.ceil(needed)));
          }
          settle();
        })
        .then(
          (stop) => {
            unlisten = stop;
            if (signal.aborted) return settle(new UpgradeWindowCancelledError());
            timer = setTimeout(
              () => settle(new Error(`The upgrade window did not report a painted state within ${paintLimit / 1000} seconds.`)),
              paintLimit,
            );
            onAbort = () => settle(new UpgradeWindowCancelledError());
            signal.addEventListener("abort", onAbort);
            const url = `upgrade.html?requestId=${encodeURIComponent(request.requestId)}`;
            creating = shell.create(url, upgradeWindowTitle(request.state)).then(
              () => true,
              (error) => {
                settle(new Error(`Could not create the upgrade window: ${errorText(error)}`));
                return false;
              },
            );
          },
          (error) => settle(toError(error)),
        );
    });
    if (insets.width > 0 || insets.height > 0) {
      await shell.setSize(WORKING_SIZE.width + insets.width, WORKING_SIZE.height + insets.height);
      await shell.center();
    }
  } catch (error) {
    // A window still being created is destroyed once it exists.
    if (creating !== null && (await creating)) {
      await shell.destroy().catch((destroyError) => {
        const what = error instanceof UpgradeWindowCancelledError ? "cancelled" : "unready";
        console.error(`[upgrade] ${what} window could not be destroyed`, destroyError);
      });
    }
    throw error;
  } finally {
    if (timer !== null) clearTimeout(timer);
    if (onAbort !== null) signal.removeEventListener("abort", onAbort);
    const stop = unlisten as Unlisten | null;
    if (stop !== null) void stop().catch(() => undefined);
  }
  let alive = true;
  const live = () => {
    if (!alive) throw new Error("The upgrade window is unavailable.");
  };
  return {
    show: async () => {
      live();
      await shell.show();
    },
    resizeForFailure: async () => {
      live();
      await shell.setSize(FAILURE_SIZE.width + insets.width, failureHeight + insets.height);
      await shell.center();
    },
    destroy: async () => {
      alive = false;
      await shell.destroy();
    },
    publish: (payload) => shell.publish(payload),
  };
}
