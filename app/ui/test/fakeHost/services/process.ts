import type { FakeHost } from "../FakeHost";
import { Refusals } from "../Refusals";

export function registerProcess(host: FakeHost): void {
  host.commands.set("process.exit", (call) => {
    const code = call.args.code ?? 0;
    if (typeof code !== "number" || !Number.isInteger(code)) {
      throw Refusals.invalidArgument("code", call.command, "expected a whole number");
    }
    host.exitCode = code;
    return null;
  });
  host.commands.set("process.restart", () => {
    if (host.restartFailure !== null) throw host.restartFailure;
    host.restarts++;
    return null;
  });
}
