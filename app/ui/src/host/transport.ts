// The one road from the pages to the shell. In the application the shell puts
// `window.__TOLVEK_INTERNALS__` into every page before its scripts run; tests put a fake
// host's connection in its place with `useTransport`.

export interface EventDelivery {
  event: string;
  ids: number[];
  payload: unknown;
}

export interface HostTransport {
  /** Label of the window this page runs in ("main", "prompt", ...). */
  readonly label: string;
  /** Resolves with the command's JSON result; rejects with the shell's failure text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The one receiver of event-bus deliveries for this page. */
  setEventHandler(handler: (delivery: EventDelivery) => void): void;
}

declare global {
  interface Window {
    __TOLVEK_INTERNALS__?: HostTransport;
  }
}

/**
 * Why a call to the shell failed: the shell is not there, it refused or failed the
 * command (its message is the error's), or the caller cancelled the request.
 */
export type HostErrorCode = "host-unavailable" | "command-failed" | "request-cancelled";

/** A failure on the road to the shell or inside it; `message` is the shell's own text. */
export class HostError extends Error {
  constructor(
    readonly code: HostErrorCode,
    message: string,
  ) {
    super(message);
    this.name = "HostError";
  }
}

let override: HostTransport | null = null;

export function useTransport(transport: HostTransport | null): void {
  override = transport;
}

export function transport(): HostTransport {
  const found = override ?? (typeof window === "undefined" ? undefined : window.__TOLVEK_INTERNALS__);
  if (!found) throw new HostError("host-unavailable", "the host is not available");
  return found;
}
