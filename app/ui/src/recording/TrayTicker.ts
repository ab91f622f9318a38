// The tray icon's recording state: set on every change of tray state, and refreshed each
// second while anything is under way so its elapsed time and grace countdown move.
import type { MicWatch } from "./MicWatch";
import { trackWarnings } from "./OutputRoute";
import { elapsedSeconds } from "./RecorderSession";
import { trayStateOf, type TrayState } from "./RecordingState";
import type { RuntimeCore } from "./RuntimeCore";

const TRAY_TICK_MS = 1_000;

/** What the tray is given of the runtime: its core and the grace countdown. */
export type TrayTickerHost = RuntimeCore & { readonly watch: Pick<MicWatch, "graceRemainingS"> };

interface Ticker {
  timer: unknown;
  stopped: boolean;
}

export class TrayTicker {
  private ticker: Ticker | null = null;

  constructor(private readonly rt: TrayTickerHost) {}

  private trayUpdate(state: TrayState) {
    const { rt } = this;
    const session = rt.currentSession;
    const warnings = rt.state.phase === "recording" && session !== null ? trackWarnings(session.trackHealth, rt.env.isMicMuted()) : [];
    const grace = rt.watch.graceRemainingS();
    return {
      state,
      ...(session ? { title: session.title } : {}),
      elapsedS: elapsedSeconds(session, rt.env.now()),
      ...(grace !== undefined ? { graceRemainingS: grace } : {}),
      trackWarnings: warnings,
    };
  }

  async update(state: TrayState): Promise<void> {
    await this.rt.env.ui.updateTray(this.trayUpdate(state));
    if (state === "idle") {
      this.stop();
    } else if (this.ticker === null) {
      const ticker = { timer: null as unknown, stopped: false };
      this.ticker = ticker;
      this.scheduleTick(ticker);
    }
  }

  private scheduleTick(ticker: Ticker): void {
    const { rt } = this;
    ticker.timer = rt.env.setTimer(async () => {
      const tray = trayStateOf(rt.state);
      if (ticker.stopped || tray === "idle") {
        if (this.ticker === ticker) this.ticker = null;
        return;
      }
      try {
        await rt.env.ui.updateTray(this.trayUpdate(tray));
      } catch (error) {
        console.error("Tray update failed:", error);
      }
      rt.broadcast();
      if (!ticker.stopped && trayStateOf(rt.state) !== "idle") this.scheduleTick(ticker);
      else if (this.ticker === ticker) this.ticker = null;
    }, TRAY_TICK_MS);
  }

  stop(): void {
    if (this.ticker === null) return;
    this.ticker.stopped = true;
    this.rt.env.clearTimer(this.ticker.timer);
    this.ticker = null;
  }
}
