// What the widget page decides by itself: its presentation and the handshake that lets
// the main window resize the window before the page grows into it, and the mini meters.
import { levelPercent } from "../ui/TimeFormat";

export type WidgetPresentation = "compact" | "expanded";
export type WidgetPhase = "recording" | "paused" | "stopping" | "idle";

export interface ResizeRequest {
  requestId: number;
  presentation: WidgetPresentation;
}

export interface WidgetStateKey {
  meetingId: number;
  phase: WidgetPhase;
  expanded: boolean;
}

export class PresentationHandshake {
  presentation: WidgetPresentation = "compact";
  private pending: ResizeRequest | null = null;
  private lastId = 0;
  private last: WidgetStateKey | null = null;

  /** A new state; returns the resize request to send, if any. */
  onState(state: WidgetStateKey): ResizeRequest | null {
    const last = this.last;
    this.last = state;
    if (last !== null && last.meetingId === state.meetingId && last.phase === state.phase && last.expanded === state.expanded) {
      return null;
    }
    if ((last !== null && last.meetingId !== state.meetingId) || state.phase === "stopping") {
      this.pending = null;
      this.presentation = "compact";
    }
    if (state.phase === "stopping") return null;
    return this.want(state.expanded ? "expanded" : "compact");
  }

  want(presentation: WidgetPresentation): ResizeRequest | null {
    if (presentation === "compact") {
      this.pending = null;
      this.presentation = "compact";
      return null;
    }
    if (this.pending?.presentation === presentation || (this.pending === null && this.presentation === presentation)) return null;
    this.pending = { requestId: ++this.lastId, presentation };
    return this.pending;
  }

  /** The main window's answer; true when it switched the presentation. */
  onReady(reply: { requestId?: unknown; presentation?: unknown }): boolean {
    if (this.pending === null || reply.requestId !== this.pending.requestId || reply.presentation !== this.pending.presentation) {
      return false;
    }
    this.presentation = this.pending.presentation;
    this.pending = null;
    return true;
  }
}

export const MINI_METER_HEIGHTS = [4, 7, 10, 8, 5, 9, 6, 4] as const;

/** How many of the eight bars are lit. */
export const miniMeterLit = (dbfs: number, silent: boolean): number =>
  silent ? 0 : Math.min(MINI_METER_HEIGHTS.length, Math.ceil(levelPercent(dbfs) / 12.5));

export const SILENT_DBFS = -160;

export interface WidgetLevels {
  micDbfs: number;
  systemDbfs: number;
}

/** Levels for the meeting shown; readings of any other meeting are dropped. */
export function levelsFor(meetingId: number | undefined, payload: unknown): WidgetLevels | null {
  if (payload === null || typeof payload !== "object" || meetingId === undefined) return null;
  const { meetingId: of, micDbfs, systemDbfs } = payload as Record<string, unknown>;
  if (of !== meetingId || typeof micDbfs !== "number" || typeof systemDbfs !== "number") return null;
  return { micDbfs, systemDbfs };
}
