import { invoke } from "./invoke";
import { transport, type EventDelivery } from "./transport";

export interface HostEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => Promise<void>;

const handlers = new Map<number, (event: HostEvent<unknown>) => void>();
let installed: object | null = null;

function dispatch(delivery: EventDelivery): void {
  for (const id of delivery.ids) {
    const handler = handlers.get(id);
    if (handler) handler({ event: delivery.event, payload: delivery.payload });
  }
}

function ensureReceiver(): void {
  const current = transport();
  if (installed === current) return;
  current.setEventHandler(dispatch);
  installed = current;
}

/** Receives `event` in this window, from any window (this one included). */
export async function listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<Unlisten> {
  ensureReceiver();
  const id = await invoke<number>("event.listen", { event });
  handlers.set(id, handler as (event: HostEvent<unknown>) => void);
  return async () => {
    if (!handlers.delete(id)) return;
    await invoke("event.unlisten", { id });
  };
}

/** Sends `event` to every window that listens for it. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke("event.emit", { event, payload: payload ?? null });
}

/** Sends `event` to the listeners of one window only. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke("event.emitTo", { target, event, payload: payload ?? null });
}

/** Forgets every handler (tests switch hosts between cases). */
export function resetEventHandlers(): void {
  handlers.clear();
  installed = null;
}
