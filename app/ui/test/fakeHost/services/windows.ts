import type { Call, FakeHost } from "../FakeHost";
import { optionalStringArg } from "./arguments";

export function registerWindows(host: FakeHost): void {
  const target = (call: Call) => {
    const label = optionalStringArg(call, "label") ?? call.window;
    const window = host.windows.get(label);
    if (!window) throw `window not found: ${label}`;
    return window;
  };
  host.commands.set("window.show", (call) => void (target(call).visible = true));
  host.commands.set("window.hide", (call) => void (target(call).visible = false));
  host.commands.set("window.setFocus", (call) => void target(call));
  host.commands.set("window.isVisible", (call) => target(call).visible);
}
