// The short notice that a manual recording was too short to keep: shown for a few seconds
// (in the popover and the widget), hidden early when the next recording starts.
import type { RecordingEnvironment } from "./RecordingEnvironment";

const DISCARD_NOTICE_MS = 5_000;

export interface DiscardNotice {
  minDurationS: number;
  until: string;
}

export class DiscardNoticeTimer {
  private notice: DiscardNotice | null = null;
  private timer: unknown = null;

  /** `changed` is told when the notice hides by itself. */
  constructor(
    private readonly env: RecordingEnvironment,
    private readonly changed: () => void,
  ) {}

  current(): DiscardNotice | null {
    return this.notice;
  }

  show(minDurationS: number): void {
    this.clear();
    const notice = { minDurationS, until: new Date(this.env.now() + DISCARD_NOTICE_MS).toISOString() };
    this.notice = notice;
    this.timer = this.env.setTimer(() => {
      if (this.notice !== notice) return;
      this.notice = null;
      this.timer = null;
      this.changed();
    }, DISCARD_NOTICE_MS);
  }

  clear(): void {
    if (this.timer !== null) this.env.clearTimer(this.timer);
    this.timer = null;
    this.notice = null;
  }
}
