// The live side of automatic recording: the `watch` child that reports microphone users,
// its bounded restarts, and the timers behind the grace period and the debounce retry.
import { errorText } from "../shared/errors";
import { eventName, textOf, type EngineEvent } from "../engine/EngineEvent";
import type { DebugCapture } from "./DebugCapture";
import type { EffectOf } from "./RecordingState";
import type { RuntimeCore } from "./RuntimeCore";

export const WATCH_RESTART_DELAY_MS = 5_000;
export const WATCH_RESTART_LIMIT = 3;
export const GRACE_TICK_MS = 1_000;

/** What the watch is given of the runtime: its core and the debug timeline. */
export type MicWatchHost = RuntimeCore & { readonly debug: Pick<DebugCapture, "timeline"> };

export class MicWatch {
  private restarts = 0;
  private readonly retryTimers = new Map<string, unknown>();
  private graceTimer: unknown = null;
  private graceDeadline: number | null = null;
  private graceTicker: unknown = null;

  constructor(private readonly rt: MicWatchHost) {}

  async run(): Promise<void> {
    if (this.rt.shuttingDown) return;
    await this.rt.env.sidecar.watch((event) => this.onEvent(event));
  }

  private onEvent(event: EngineEvent): void {
    const { rt } = this;
    const name = eventName(event);
    const read = () => ({
      bundleId: textOf(event.bundle_id) ?? "",
      pid: typeof event.pid === "number" ? event.pid : Number(event.pid ?? 0) || 0,
    });
    if (name === "mic_active") {
      const appName = textOf(event.app_name);
      rt.dispatch({ type: "mic_active", ...read(), at: rt.nowIso(), ...(appName !== undefined ? { appName } : {}) });
    } else if (name === "mic_inactive") {
      rt.debug.timeline("mic_inactive");
      rt.dispatch({ type: "mic_inactive", ...read() });
    } else if (name === "error") {
      rt.env.onError(textOf(event.message) || "microphone watch failed");
    } else if (name === "closed") {
      this.restart();
    }
  }

  private restart(): void {
    const { rt } = this;
    if (rt.shuttingDown) return;
    if (this.restarts >= WATCH_RESTART_LIMIT) {
      rt.env.onError("Microphone watching stopped. Restart Tolvek to record automatically again.");
      return;
    }
    this.restarts += 1;
    rt.env.onError(`Microphone watching stopped; restarting (attempt ${this.restarts}).`);
    rt.env.setTimer(() => {
      this.run().catch((error) => rt.env.onError(errorText(error)));
    }, WATCH_RESTART_DELAY_MS);
  }

  // --- effects ---

  async rememberSeen(effect: EffectOf<"remember_seen">): Promise<void> {
    const { rt } = this;
    const settings = rt.requireSettings();
    const seenBundleIds = { ...settings.seenBundleIds, [effect.bundleId]: effect.at };
    rt.settings = { ...settings, seenBundleIds };
    await rt.env.store.saveSettings({ seenBundleIds });
  }

  async excludeApp(): Promise<void> {
    const { rt } = this;
    await rt.env.store.saveSettings({ excludedBundleIds: rt.requireSettings().excludedBundleIds });
    await rt.env.settingsUpdated();
  }

  scheduleRetry(effect: EffectOf<"schedule_auto_start_retry">): void {
    const { rt } = this;
    if (rt.shuttingDown) return;
    const existing = this.retryTimers.get(effect.bundleId);
    if (existing !== undefined) rt.env.clearTimer(existing);
    const timer = rt.env.setTimer(() => {
      if (this.retryTimers.get(effect.bundleId) !== timer) return;
      this.retryTimers.delete(effect.bundleId);
      if (!rt.shuttingDown) rt.dispatch({ type: "auto_start_retry", bundleId: effect.bundleId, at: rt.nowIso() });
    }, effect.delayMs);
    this.retryTimers.set(effect.bundleId, timer);
  }

  startGrace(effect: EffectOf<"start_grace">): void {
    const { rt } = this;
    if (this.graceTimer !== null) rt.env.clearTimer(this.graceTimer);
    this.graceDeadline = rt.env.now() + effect.ms;
    this.graceTimer = rt.env.setTimer(() => {
      this.graceTimer = null;
      rt.dispatch({ type: "grace_elapsed", token: effect.token });
      if (!rt.state.gracePending) this.stopTicker();
    }, effect.ms);
    if (this.graceTicker === null) this.tick();
  }

  private tick(): void {
    const { rt } = this;
    this.graceTicker = rt.env.setTimer(() => {
      if (!rt.state.gracePending) {
        this.graceTicker = null;
        return;
      }
      rt.broadcast();
      this.tick();
    }, GRACE_TICK_MS);
  }

  private stopTicker(): void {
    if (this.graceTicker !== null) this.rt.env.clearTimer(this.graceTicker);
    this.graceTicker = null;
  }

  cancelGrace(): void {
    if (this.graceTimer !== null) this.rt.env.clearTimer(this.graceTimer);
    this.graceTimer = null;
    this.graceDeadline = null;
    this.stopTicker();
  }

  graceRemainingS(): number | undefined {
    if (!this.rt.state.gracePending || this.graceDeadline === null) return undefined;
    return Math.max(0, Math.ceil((this.graceDeadline - this.rt.env.now()) / 1000));
  }

  /** Every timer of the feature, at shutdown. */
  clearTimers(): void {
    this.cancelGrace();
    for (const timer of this.retryTimers.values()) this.rt.env.clearTimer(timer);
    this.retryTimers.clear();
  }
}
