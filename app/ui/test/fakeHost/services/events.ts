import type { FakeHost } from "../FakeHost";
import { stringArg, unsignedArg } from "./arguments";

const validName = /^[A-Za-z0-9\-_:/]+$/;

export function eventName(name: string): string {
  if (!validName.test(name)) throw `invalid event name: ${name}`;
  return name;
}

// The shell's event bus (app/events/EventBus.cpp): one delivery per listening window,
// in the order sent, hidden windows included.
export function registerEvents(host: FakeHost): void {
  let nextId = 1;
  const listeners = new Map<string, Map<number, string>>();

  const send = (host.send = (only: string | null, event: string, payload: unknown) => {
    for (const [window, ids] of [...listeners.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
      if (only !== null && window !== only) continue;
      const matching = [...ids.entries()].filter(([, name]) => name === event).map(([id]) => id);
      if (matching.length > 0) host.deliver(window, { event, ids: matching, payload: payload ?? null });
    }
  });

  host.commands.set("event.listen", (call) => {
    const id = nextId++;
    if (!listeners.has(call.window)) listeners.set(call.window, new Map());
    listeners.get(call.window)?.set(id, eventName(stringArg(call, "event")));
    return id;
  });
  host.commands.set("event.unlisten", (call) => {
    listeners.get(call.window)?.delete(unsignedArg(call, "id"));
    return null;
  });
  host.commands.set("event.emit", (call) => {
    send(null, eventName(stringArg(call, "event")), call.args.payload);
    return null;
  });
  host.commands.set("event.emitTo", (call) => {
    const target = stringArg(call, "target");
    send(target, eventName(stringArg(call, "event")), call.args.payload);
    return null;
  });
}
