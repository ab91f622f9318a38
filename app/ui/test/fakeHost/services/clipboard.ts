import type { FakeHost } from "../FakeHost";
import { stringArg } from "./arguments";

// The clipboard: the last text written, for tests to read back.
export function registerClipboard(host: FakeHost): void {
  host.commands.set("clipboard.writeText", (call) => {
    host.clipboard = stringArg(call, "text");
    return null;
  });
}
