// Asking the title prompt window to show a new meeting: the prompt may still be loading,
// so the request is repeated until the prompt confirms it shows this meeting.
import { errorText } from "../shared/errors";

export interface PromptRequest {
  meetingId: number;
  prefill: string;
  consentReminder: boolean;
  newApp?: { bundleId: string; name: string };
}

export interface HandshakeDependencies {
  emit(event: string, payload: unknown): Promise<void>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  log(line: string): void;
}

export const PROMPT_RETRY_MS = 250;
export const PROMPT_ACK_DEADLINE_MS = 3_000;

interface Pending extends PromptRequest {
  startedAt: number;
  resolve: () => void;
  reject: (error: Error) => void;
}

export class PromptHandshake {
  private readySeen = false;
  private pending: Pending | null = null;
  private timer: unknown = null;
  private disposed = false;
  private readonly unlisteners: Array<() => Promise<void>> = [];

  constructor(private readonly deps: HandshakeDependencies) {
    this.listenFor("tolvek:prompt-ready", () => {
      this.readySeen = true;
      this.log("prompt window ready");
      if (this.pending !== null) this.emitRequest(this.pending, "ready");
    });
    this.listenFor("tolvek:prompt-shown", (payload) => {
      const meetingId = (payload as { meetingId?: unknown } | null)?.meetingId;
      const pending = this.pending;
      if (pending === null || pending.meetingId !== meetingId) return;
      this.log(`prompt window confirmed showing meeting ${pending.meetingId}`);
      this.finish(pending);
    });
  }

  private log(line: string): void {
    this.deps.log(`[prompt] ${line}`);
  }

  private listenFor(event: string, handler: (payload: unknown) => void): void {
    this.deps.listen(event, handler).then(
      (unlisten) => {
        if (this.disposed) void unlisten().catch(() => undefined);
        else this.unlisteners.push(unlisten);
      },
      (error) => this.log(`listen failed for ${event}: ${errorText(error)}`),
    );
  }

  private emitRequest(request: PromptRequest, reason: string): void {
    this.log(`open emitted for meeting ${request.meetingId} (${reason})`);
    const payload = {
      meetingId: request.meetingId,
      prefill: request.prefill,
      consentReminder: request.consentReminder,
      ...(request.newApp !== undefined ? { newApp: request.newApp } : {}),
    };
    this.deps.emit("tolvek:prompt-open", payload).catch((error) =>
      this.log(`open emit failed for meeting ${request.meetingId}: ${errorText(error)}`),
    );
  }

  private arm(request: Pending): void {
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      if (this.disposed || this.pending !== request) return;
      if (this.deps.now() - request.startedAt >= PROMPT_ACK_DEADLINE_MS) {
        this.log(`request timed out for meeting ${request.meetingId}`);
        this.finish(request, new Error(`prompt window did not acknowledge meeting ${request.meetingId}`));
        return;
      }
      this.emitRequest(request, "retry");
      this.arm(request);
    }, PROMPT_RETRY_MS);
  }

  private finish(request: Pending, error?: Error): void {
    if (this.pending !== request) return;
    this.pending = null;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    if (error === undefined) request.resolve();
    else request.reject(error);
  }

  request(meetingId: number, prefill: string, consentReminder = true, newApp?: PromptRequest["newApp"]): Promise<void> {
    if (this.disposed) return Promise.reject(new Error("prompt handshake is disposed"));
    if (this.pending !== null) this.finish(this.pending, new Error(`prompt request superseded by meeting ${meetingId}`));
    return new Promise<void>((resolve, reject) => {
      const request: Pending = {
        meetingId,
        prefill,
        consentReminder,
        ...(newApp !== undefined ? { newApp } : {}),
        startedAt: this.deps.now(),
        resolve,
        reject,
      };
      this.pending = request;
      this.emitRequest(request, "requested");
      this.arm(request);
      if (this.readySeen) this.log(`request sent to ready prompt for meeting ${meetingId}`);
    });
  }

  cancel(reason = "prompt request cancelled"): void {
    if (this.pending !== null) this.finish(this.pending, new Error(reason));
  }

  dispose(): void {
    if (this.disposed) return;
    if (this.pending !== null) this.finish(this.pending, new Error("prompt handshake disposed"));
    this.disposed = true;
    for (const unlisten of this.unlisteners.splice(0)) void unlisten().catch(() => undefined);
  }
}
