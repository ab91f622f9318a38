// Asking another window until it answers: that window's page may start later than this
// one, or be busy when the first request arrives, so the request is sent again and again
// until a reply carrying the same request id comes or the time is up.
import { emit, listen } from "../host/events";
import { isRecord } from "./isRecord";

export interface AskOptions<T> {
  request: string;
  /** Sent with every request, next to the request id. */
  payload?: Record<string, unknown>;
  reply: string;
  /** The answer in a reply of this request, or undefined to keep waiting. */
  answer(reply: Record<string, unknown>): { value: T } | undefined;
  firstDelayMs: number;
  /** Each pause is this many times the one before, up to `maxDelayMs`. */
  growth?: number;
  maxDelayMs?: number;
  timeoutMs: number;
  timeoutMessage: string;
  /** Runs once the reply is listened for, before the first request. */
  before?: () => Promise<void>;
}

export function askUntilAnswered<T>(options: AskOptions<T>): Promise<T> {
  const requestId = crypto.randomUUID();
  const growth = options.growth ?? 1;
  const maxDelayMs = options.maxDelayMs ?? options.firstDelayMs;
  return new Promise<T>((resolve, reject) => {
    let done = false;
    let delay = options.firstDelayMs;
    let repeat: ReturnType<typeof setTimeout> | null = null;
    let stop: (() => Promise<void>) | null = null;
    const finish = (settle: () => void) => {
      if (done) return;
      done = true;
      clearTimeout(deadline);
      if (repeat !== null) clearTimeout(repeat);
      void stop?.().catch(() => undefined);
      settle();
    };
    const deadline = setTimeout(() => finish(() => reject(new Error(options.timeoutMessage))), options.timeoutMs);
    const send = () => {
      if (done) return;
      void emit(options.request, { ...options.payload, requestId }).catch(() => undefined);
      repeat = setTimeout(send, delay);
      delay = Math.min(delay * growth, maxDelayMs);
    };
    listen<unknown>(options.reply, ({ payload }) => {
      if (!isRecord(payload) || payload.requestId !== requestId) return;
      const answer = options.answer(payload);
      if (answer !== undefined) finish(() => resolve(answer.value));
    }).then(
      (unlisten) => {
        stop = unlisten;
        if (done) {
          void unlisten().catch(() => undefined);
          return;
        }
        (options.before?.() ?? Promise.resolve()).then(send, (error) => finish(() => reject(error)));
      },
      (error) => finish(() => reject(error)),
    );
  });
}
