// The title prompt's behaviour apart from its drawing: one request at a time, a 30-second
// countdown, one answer per request, and getting out of the way afterwards.

export const COUNTDOWN_MS = 30_000;
export const TICK_MS = 250;
export const SAVED_MESSAGE_MS = 1_200;

export interface PromptRequest {
  meetingId: number;
  prefill: string;
  consentReminder: boolean;
  newApp?: { name: string; bundleId: string };
}

export interface PromptView {
  request: PromptRequest | null;
  remainingMs: number;
  answered: boolean;
  text: string;
  savedTitle: string | null;
}

export interface PromptEffects {
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
  sendTitle(meetingId: number, title: string): void;
  hide(): void;
  log(line: string): void;
}

/** A request as the main window sends it, or null when it is not one. */
export function parsePromptRequest(value: unknown): PromptRequest | null {
  if (value === null || typeof value !== "object") return null;
  const { meetingId, prefill, consentReminder, newApp } = value as Record<string, unknown>;
  if (!Number.isInteger(meetingId) || typeof prefill !== "string") return null;
  const app =
    newApp !== null && typeof newApp === "object" && typeof (newApp as { name?: unknown }).name === "string" &&
    typeof (newApp as { bundleId?: unknown }).bundleId === "string"
      ? { name: (newApp as { name: string }).name, bundleId: (newApp as { bundleId: string }).bundleId }
      : undefined;
  return { meetingId: meetingId as number, prefill, consentReminder: consentReminder === true, ...(app ? { newApp: app } : {}) };
}

/** The prefill without a trailing start time ("Zoom 0930", "Zoom 9:30 pm" → "Zoom"). */
export const promptSource = (prefill: string): string => prefill.replace(/ (\d{4}|\d{1,2}:\d{2}(\s?[ap]m)?)$/i, "");

/** Whole seconds as m:ss. */
export function minutesSeconds(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export class PromptController {
  private view: PromptView = { request: null, remainingMs: COUNTDOWN_MS, answered: false, text: "", savedTitle: null };
  private ticker: unknown = null;
  private hideTimer: unknown = null;
  private readonly listeners = new Set<(view: PromptView) => void>();

  constructor(private readonly effects: PromptEffects) {}

  snapshot(): PromptView {
    return this.view;
  }

  subscribe(listener: (view: PromptView) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private set(patch: Partial<PromptView>): void {
    this.view = { ...this.view, ...patch };
    for (const listener of [...this.listeners]) listener(this.view);
  }

  private stopTimers(): void {
    if (this.ticker !== null) this.effects.clearInterval(this.ticker);
    if (this.hideTimer !== null) this.effects.clearTimer(this.hideTimer);
    this.ticker = null;
    this.hideTimer = null;
  }

  open(request: PromptRequest): void {
    this.effects.log(`[prompt] open received for meeting ${request.meetingId} (${request.prefill})`);
    this.stopTimers();
    const deadline = this.effects.now() + COUNTDOWN_MS;
    this.set({ request, remainingMs: COUNTDOWN_MS, answered: false, text: request.prefill, savedTitle: null });
    this.ticker = this.effects.setInterval(() => {
      const remainingMs = Math.max(0, deadline - this.effects.now());
      this.set({ remainingMs });
      if (remainingMs > 0) return;
      if (this.ticker !== null) this.effects.clearInterval(this.ticker);
      this.ticker = null;
      if (!this.view.answered) this.dismiss();
    }, TICK_MS);
  }

  edit(text: string): void {
    if (this.view.request !== null && !this.view.answered) this.set({ text });
  }

  save(): void {
    const { request, answered, text } = this.view;
    if (request === null || answered) return;
    const title = text.trim() || request.prefill;
    if (this.ticker !== null) this.effects.clearInterval(this.ticker);
    this.ticker = null;
    this.set({ answered: true, savedTitle: title });
    this.effects.sendTitle(request.meetingId, title);
    this.hideTimer = this.effects.setTimer(() => {
      this.hideTimer = null;
      this.set({ answered: false });
      this.dismiss();
    }, SAVED_MESSAGE_MS);
  }

  /** Escape, the countdown's end or a close request: the meeting keeps its prefilled title. */
  dismiss(): void {
    if (this.view.answered) return;
    this.stopTimers();
    this.set({ request: null, savedTitle: null });
    this.effects.hide();
  }

  dispose(): void {
    this.stopTimers();
    this.listeners.clear();
  }
}
