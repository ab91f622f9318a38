import type { Monitor } from "../../../src/host/window";
import type { Call, FakeHost } from "../FakeHost";
import { optionalStringArg } from "./arguments";

/** One monitor of 1920 x 1080 physical pixels at scale 2, with a 32-pixel panel at the top. */
export const fakeMonitor = {
  name: "fake-0",
  position: { x: 0, y: 0 },
  size: { width: 1920, height: 1080 },
  workArea: { position: { x: 0, y: 32 }, size: { width: 1920, height: 1048 } },
  scaleFactor: 2,
};

export function registerWindows(host: FakeHost): void {
  const target = (call: Call) => {
    const label = optionalStringArg(call, "label") ?? call.window;
    const window = host.windows.get(label);
    if (!window) throw `window not found: ${label}`;
    return window;
  };
  const number = (call: Call, name: string) => {
    const value = call.args[name];
    if (typeof value !== "number") throw `invalid argument ${name} for command ${call.command}: missing`;
    return value;
  };
  host.commands.set("window.show", (call) => void (target(call).visible = true));
  host.commands.set("window.hide", (call) => void (target(call).visible = false));
  host.commands.set("window.setFocus", (call) => void target(call));
  host.commands.set("window.isVisible", (call) => target(call).visible);
  host.commands.set("window.unminimize", (call) => void target(call));
  host.commands.set("window.setVisibleOnAllWorkspaces", (call) => void target(call));
  host.commands.set("window.scaleFactor", (call) => (target(call), fakeMonitor.scaleFactor));
  // The host's monitors (the first is the primary one), fakeMonitor alone unless a test says.
  const at = (x: number, y: number): Monitor | null =>
    host.monitors.find((m) => x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y && y < m.position.y + m.size.height) ??
    null;
  host.commands.set("window.availableMonitors", () => host.monitors);
  host.commands.set("window.currentMonitor", (call) => {
    const position = target(call).position;
    return (position ? at(position.x, position.y) : null) ?? host.monitors[0] ?? null;
  });
  host.commands.set("window.primaryMonitor", () => host.monitors[0] ?? null);
  host.commands.set("window.monitorFromPoint", (call) => at(number(call, "x"), number(call, "y")));
  // Sizes logical, positions physical unless the call says otherwise; kept physical here.
  host.commands.set("window.setSize", (call) => {
    const window = target(call);
    const scale = call.args.type === "Physical" ? 1 : fakeMonitor.scaleFactor;
    window.size = { width: number(call, "width") * scale, height: number(call, "height") * scale };
  });
  host.commands.set("window.setPosition", (call) => {
    const window = target(call);
    const scale = call.args.type === "Logical" ? fakeMonitor.scaleFactor : 1;
    window.position = { x: number(call, "x") * scale, y: number(call, "y") * scale };
  });
  host.commands.set("window.outerPosition", (call) => target(call).position ?? { x: 0, y: 0 });
  host.commands.set("window.outerSize", (call) => target(call).size ?? { width: 0, height: 0 });
  host.commands.set("set_dock_mode", (call) => {
    const mode = call.args.mode;
    if (mode !== "dock" && mode !== "menubar") throw `invalid dock mode: ${String(mode)}`;
    host.dockMode = mode;
  });
  // X11 has no capture protection: asking for it fails, as in the shell (unless a test
  // gives the host one).
  host.commands.set("window.setContentProtected", (call) => {
    target(call);
    if (call.args.protected !== false && !host.contentProtection) throw "content protection is not available on this system";
  });
}
