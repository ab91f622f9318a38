// The update controller on a real library behind the fake host, whose updater reads a
// local feed and checks packages against a key made here.
import { randomBytes } from "node:crypto";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import appConfig from "../../../config/app.json";
import {
  applicationUpdateEnvironment,
  BUILD_HAS_UPDATE_KEY,
  UPDATE_INSTALLING,
  UpdateController,
  type UpdateRuntime,
  type UpdateState,
} from "../../src/updates/UpdateController";
import { updateButtons } from "../../src/updates/UpdatePresentation";
import { useLibrary } from "../library/support/library";
import { addMeeting } from "../library/support/rows";
import { until } from "../support/engineHost";
import { startLocalServer, type Handler, type LocalServer } from "../support/localServer";
import { makeSigner, releaseComment, type TestSigner } from "../support/minisignSigner";

/** The recording runtime as the controller sees it, steered by the test. */
class StubRuntime implements UpdateRuntime {
  phase = "idle";
  processing: number[] = [];
  queued: number[] = [];
  voiceprintJobs = 0;
  updateInstalling = false;
  refuseLock = false;
  snapshot() {
    const { phase, processing, queued, voiceprintJobs, updateInstalling } = this;
    return { phase, processing, queued, voiceprintJobs, updateInstalling };
  }
  tryAcquireUpdateInstall() {
    if (this.refuseLock || this.updateInstalling || this.phase !== "idle") return undefined;
    this.updateInstalling = true;
    return () => void (this.updateInstalling = false);
  }
}

const library = useLibrary();
const signer: TestSigner = makeSigner();
const PACKAGE = randomBytes(300_000);
let server: LocalServer;
let feed: { version: string; signature: string; onPackage?: () => void };
let runtime: StubRuntime;
let controller: UpdateController;
let states: UpdateState[];
let closes: number;

const serveFeed: Handler = (request, response) => {
  if (request.path === "/latest.json") {
    if (feed.version === "broken") return void response.writeHead(500).end();
    const platforms = { "linux-x86_64": { url: `${server.origin}/tolvek-${feed.version}.tar.gz`, signature: feed.signature } };
    return void response
      .writeHead(200, { "Content-Type": "application/json" })
      .end(JSON.stringify({ version: feed.version, notes: "Faster search.", pub_date: "2025-03-01T00:00:00Z", platforms }));
  }
  feed.onPackage?.();
  response.writeHead(200, { "Content-Length": PACKAGE.length }).end(PACKAGE);
};

beforeAll(async () => {
  server = await startLocalServer();
});
afterAll(() => server.close());

beforeEach(() => {
  const { host } = library();
  server.requests.length = 0;
  server.handle(serveFeed);
  feed = { version: "0.6.0", signature: signer.sign(PACKAGE, releaseComment("0.6.0")) };
  host.options.updater = { endpoints: [`${server.origin}/latest.json`], publicKey: signer.publicKey };
  closes = 0;
  const close = host.commands.get("resources.close")!;
  host.commands.set("resources.close", (call) => {
    closes++;
    return close(call);
  });
  runtime = new StubRuntime();
  // The fake host's updater has a key, whatever this build's configuration says.
  controller = new UpdateController({ ...applicationUpdateEnvironment(), setUp: true, runtime: () => runtime });
  states = [];
  controller.subscribe((state) => states.push(state));
});

const feedChecks = () => server.requests.filter((request) => request.path === "/latest.json").length;
const downloads = () => server.requests.filter((request) => request.path.endsWith(".tar.gz")).length;
const statuses = () => states.map((state) => state.status);
const available = (blocked: boolean): UpdateState => ({ status: "available", version: "0.6.0", notes: "Faster search.", blocked });

describe("update controller", () => {
  it("checks, downloads with progress, installs the verified package and restarts", async () => {
    controller.configure(true);
    await until(() => controller.snapshot().status === "available", "the check");
    expect(controller.snapshot()).toEqual(available(false));
    await controller.installAvailable();
    const { host } = library();
    expect(host.installedUpdates).toHaveLength(1);
    expect(host.installedUpdates[0].version).toBe("0.6.0");
    expect(Buffer.compare(host.installedUpdates[0].bytes, PACKAGE)).toBe(0);
    expect(host.restarts).toBe(1);
    expect(controller.snapshot()).toEqual({ status: "idle" });
    expect(runtime.updateInstalling).toBe(false);
    expect(closes).toBe(1);
    const downloading = states.filter((state) => state.status === "downloading");
    expect(downloading.at(-1)).toEqual({ status: "downloading", version: "0.6.0", downloaded: PACKAGE.length, total: PACKAGE.length });
    expect(downloading.length).toBeGreaterThan(2);
    expect(statuses()).toEqual(["idle", "checking", "available", ...downloading.map(() => "downloading"), "installing", "idle"]);
  });

  it("says it is current when the feed has nothing newer", async () => {
    feed.version = "0.5.5";
    await controller.checkNow();
    expect(controller.snapshot()).toEqual({ status: "current" });
  });

  it.each<[string, string, () => string]>([
    ["a package that is not the signed one", "the update's signature does not match the package", () => signer.sign(randomBytes(10))],
    ["a package signed with another key", "the update was signed with another key", () => makeSigner().sign(PACKAGE)],
    ["a signature that is not a minisign signature", "the update's signature is malformed", () => Buffer.from("nope").toString("base64")],
    ["an older release's signed package", "the update's signature is for version 0.5.0, not 0.6.0", () => signer.sign(PACKAGE, releaseComment("0.5.0"))],
  ])("refuses %s and installs nothing", async (_, message, signature) => {
    feed.signature = signature();
    await controller.checkNow();
    await controller.installAvailable();
    expect(controller.snapshot()).toEqual({ status: "error", message });
    expect(library().host.installedUpdates).toEqual([]);
    expect(library().host.restarts).toBe(0);
    expect(closes).toBe(1);
  });

  it("reports a feed failure as an error", async () => {
    feed.version = "broken";
    await controller.checkNow();
    expect(controller.snapshot()).toEqual({ status: "error", message: "the update feed answered with status 500" });
  });

  it("says once that a build without an update key cannot update, and never checks", async () => {
    const keyless = new UpdateController({ ...applicationUpdateEnvironment(), setUp: false, runtime: () => runtime });
    const seen: UpdateState[] = [];
    keyless.subscribe((state) => seen.push(state));
    keyless.configure(true);
    await keyless.checkNow();
    keyless.configure(false);
    keyless.configure(true);
    await keyless.installAvailable();
    expect(seen).toEqual([{ status: "unavailable" }]);
    expect(feedChecks()).toBe(0);
    expect(updateButtons(keyless.snapshot()).checkNow.shown).toBe(false);
    // This build's own configuration carries no key, and its application says so.
    expect(BUILD_HAS_UPDATE_KEY).toBe(appConfig.updater.pubkey !== "");
    expect(new UpdateController().snapshot().status).toBe(BUILD_HAS_UPDATE_KEY ? "idle" : "unavailable");
  });

  it("checks when automatic checks are turned on, once per turn", async () => {
    controller.configure(false);
    controller.configure(true);
    controller.configure(true);
    await until(() => controller.snapshot().status === "available", "the check");
    expect(feedChecks()).toBe(1);
    controller.configure(false);
    controller.configure(true);
    await until(() => feedChecks() === 2, "the second check");
  });

  it("blocks the install while recording, and lifts the block when the recorder is idle", async () => {
    runtime.phase = "recording";
    await controller.checkNow();
    expect(controller.snapshot()).toEqual(available(true));
    expect(updateButtons(controller.snapshot()).install).toEqual({ shown: true, disabled: true });
    await controller.installAvailable();
    expect(controller.snapshot()).toEqual(available(true));
    expect(downloads()).toBe(0);
    runtime.phase = "idle";
    await controller.refreshRuntime();
    expect(controller.snapshot()).toEqual(available(false));
  });

  it.each<[string, (runtime: StubRuntime) => void]>([
    ["processing", (r) => void (r.processing = [3])],
    ["queued meetings", (r) => void (r.queued = [4])],
    ["voiceprint jobs", (r) => void (r.voiceprintJobs = 1)],
    ["another install", (r) => void (r.updateInstalling = true)],
  ])("is blocked by %s", async (_, busy) => {
    busy(runtime);
    await controller.checkNow();
    expect(controller.snapshot()).toEqual(available(true));
  });

  it("is blocked by a meeting row left in processing, and without a recording runtime", async () => {
    const row = addMeeting(library().raw, { status: "processing" });
    await controller.checkNow();
    expect(controller.snapshot()).toEqual(available(true));
    library().raw.prepare("UPDATE meetings SET status = 'ready' WHERE id = ?").run(row);
    await controller.refreshRuntime();
    expect(controller.snapshot()).toEqual(available(false));
    const withoutRuntime = new UpdateController({ ...applicationUpdateEnvironment(), setUp: true, runtime: () => null });
    await withoutRuntime.checkNow();
    expect(withoutRuntime.snapshot()).toEqual(available(true));
  });

  it.each<[string, () => void]>([
    ["the recorder refuses its lock", () => void (runtime.refuseLock = true)],
    ["a meeting became active", () => void addMeeting(library().raw, { status: "recording" })],
  ])("waits, blocked, when after the download %s", async (_, happen) => {
    await controller.checkNow();
    feed.onPackage = happen;
    await controller.installAvailable();
    expect(controller.snapshot()).toEqual(available(true));
    expect(library().host.installedUpdates).toEqual([]);
    expect(runtime.updateInstalling).toBe(false);
    expect(closes).toBe(1);
  });

  it("does nothing on Check now while downloading", async () => {
    await controller.checkNow();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.handle((request, response) => void held.then(() => serveFeed(request, response)));
    const install = controller.installAvailable();
    await until(() => controller.snapshot().status === "downloading", "the download");
    await controller.checkNow();
    expect(feedChecks()).toBe(1);
    expect(controller.installAvailable()).toBe(install);
    release();
    await install;
    expect(controller.snapshot()).toEqual({ status: "idle" });
  });

  it("reports an install failure and releases the recorder", async () => {
    library().host.updateInstallFailure = "the installation folder is not writable";
    await controller.checkNow();
    await controller.installAvailable();
    expect(controller.snapshot()).toEqual({ status: "error", message: "the installation folder is not writable" });
    expect(runtime.updateInstalling).toBe(false);
  });

  it("asks for a restart when it fails, and retries it only while the recorder is free", async () => {
    const { host } = library();
    host.restartFailure = "the program could not be started again";
    await controller.checkNow();
    await controller.installAvailable();
    expect(controller.snapshot()).toEqual({ status: "restart-required", version: "0.6.0", error: "the program could not be started again" });
    expect(updateButtons(controller.snapshot()).restartNow.shown).toBe(true);
    expect(runtime.updateInstalling).toBe(false);

    runtime.phase = "recording";
    await controller.retryRestart();
    expect(controller.snapshot()).toEqual({ status: "restart-required", version: "0.6.0", error: UPDATE_INSTALLING });

    runtime.phase = "idle";
    await controller.retryRestart();
    expect(controller.snapshot()).toMatchObject({ status: "restart-required", error: "the program could not be started again" });
    host.restartFailure = null;
    await controller.retryRestart();
    expect(controller.snapshot()).toEqual({ status: "idle" });
    expect(host.restarts).toBe(1);
    expect(host.installedUpdates).toHaveLength(1);
    expect(runtime.updateInstalling).toBe(false);
  });
});
