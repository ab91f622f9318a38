import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { FakeHost } from "../FakeHost";

const app = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../../config/app.json"), "utf8"));

export function registerAppInfo(host: FakeHost): void {
  host.commands.set("app.name", () => app.productName);
  host.commands.set("app.version", () => app.version);
  host.commands.set("app.identifier", () => app.identifier);
  host.commands.set("app.shellVersion", () => "fake host");
}
