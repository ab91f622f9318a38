import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Call, FakeHost } from "../FakeHost";
import { stringArg, unsignedArg } from "./arguments";
import { eventName } from "./events";
import { parsePublicKey, requireSignedRelease, verifyMinisign } from "./minisign";
import { transfer } from "./transfer";

const app = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../../config/app.json"), "utf8"));

export interface FakeUpdaterConfig {
  /** Manifest addresses, tried in order. */
  endpoints: string[];
  /** Base64 text of a minisign public-key file. */
  publicKey: string;
  target?: string;
}

interface Release {
  version: string;
  notes: string;
  date: string;
  url: string;
  signature: string;
}

interface Handle {
  window: string;
  release: Release;
  verified?: Buffer;
}

const numbers = (version: string) =>
  version
    .replace(/^v/, "")
    .split("-")[0]
    .split(".")
    .map((part) => Number(part) || 0);

/** Release versions without pre-release parts, which the tests do not use. */
function newer(a: string, b: string): boolean {
  const [x, y] = [numbers(a), numbers(b)];
  for (let i = 0; i < Math.max(x.length, y.length); i++) if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) > (y[i] ?? 0);
  return false;
}

function newerRelease(manifest: string, target: string, current: string): Release | null {
  let parsed: Record<string, any>;
  try {
    parsed = JSON.parse(manifest);
  } catch {
    throw "the update manifest is not JSON";
  }
  if (typeof parsed?.version !== "string") throw "the update manifest has no version";
  if (!newer(parsed.version, current)) return null;
  const platform = parsed.platforms?.[target];
  if (typeof platform?.url !== "string" || typeof platform?.signature !== "string") {
    throw `the update manifest has no package for ${target}`;
  }
  return { version: parsed.version, notes: parsed.notes ?? "", date: parsed.pub_date ?? "", url: platform.url, signature: platform.signature };
}

// The shell's updater service (app/services/updater/): the manifest from the feed, the
// package for linux-x86_64, its minisign signature checked before anything is kept (its
// trusted comment naming the offered version and file), and
// an install that the test can read back (`host.installedUpdates`).
export function registerUpdater(host: FakeHost): void {
  let nextId = 1;
  const handles = new Map<number, Handle>();
  const config = (): FakeUpdaterConfig => host.options.updater ?? { endpoints: app.updater.endpoints, publicKey: app.updater.pubkey };
  const key = () => {
    const { publicKey } = config();
    if (publicKey === "") throw "updates are not configured: there is no update key";
    return parsePublicKey(publicKey);
  };
  const own = (call: Call) => {
    const rid = unsignedArg(call, "rid");
    const handle = handles.get(rid);
    if (!handle || handle.window !== call.window) throw `no update ${rid}`;
    return handle;
  };

  host.commands.set("updater.check", async (call) => {
    key();
    const { endpoints, target = "linux-x86_64" } = config();
    if (endpoints.length === 0) throw "updates are not configured: there is no update feed";
    let lastError = "";
    for (const url of endpoints) {
      try {
        const response = await transfer(host, { method: "GET", url, headers: {} });
        if (response.status < 200 || response.status > 299) throw `the update feed answered with status ${response.status}`;
        const release = newerRelease(response.body.toString("utf8"), target, app.version);
        if (release === null) return null;
        const rid = nextId++;
        handles.set(rid, { window: call.window, release });
        return { rid, version: release.version, currentVersion: app.version, body: release.notes, date: release.date };
      } catch (error) {
        lastError = typeof error === "string" ? error : String(error);
      }
    }
    throw lastError;
  });
  host.commands.set("updater.download", async (call) => {
    const event = eventName(stringArg(call, "event"));
    const handle = own(call);
    const publicKey = key();
    if (!newer(handle.release.version, app.version)) {
      throw `the update's version ${handle.release.version} is not newer than the running ${app.version}`;
    }
    const response = await transfer(host, {
      method: "GET",
      url: handle.release.url,
      headers: {},
      onStart: (contentLength) => host.send(call.window, event, { event: "Started", data: { contentLength } }),
      onChunk: (chunkLength) => host.send(call.window, event, { event: "Progress", data: { chunkLength } }),
    });
    if (response.status < 200 || response.status > 299) throw `the update download answered with status ${response.status}`;
    requireSignedRelease(verifyMinisign(publicKey, response.body, handle.release.signature), handle.release);
    handle.verified = response.body;
    host.send(call.window, event, { event: "Finished" });
    return null;
  });
  host.commands.set("updater.install", (call) => {
    const handle = own(call);
    if (!handle.verified) throw "the update has not been downloaded";
    if (host.updateInstallFailure !== null) throw host.updateInstallFailure;
    host.installedUpdates.push({ version: handle.release.version, bytes: handle.verified });
    return null;
  });
  host.commands.set("resources.close", (call) => {
    handles.delete(unsignedArg(call, "rid"));
    return null;
  });
}
