// A problem report checked, sent as a multipart form through the shell's HTTP service to
// a local stand-in for the report service, and the service's answers read.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { zipDiagnostics } from "../../src/diagnostics/DiagnosticsBundle";
import { useTransport } from "../../src/host";
import { resetEventHandlers } from "../../src/host/events";
import {
  DESCRIPTION_EMPTY,
  DESCRIPTION_TOO_LONG,
  descriptionError,
  EMAIL_INVALID,
  EMAIL_TOO_LONG,
  emailError,
  sendProblemReport,
  type ReportOutcome,
} from "../../src/reports/ProblemReport";
import { reportsEndpoint } from "../../src/reports/ReportService";
import { FakeHost } from "../fakeHost/FakeHost";
import { formParts, startLocalServer, type LocalServer } from "../support/localServer";
import { until } from "../support/engineHost";

let server: LocalServer;
let host: FakeHost;

beforeAll(async () => {
  server = await startLocalServer();
});
afterAll(() => server.close());
beforeEach(() => {
  server.requests.length = 0;
  resetEventHandlers();
  host = new FakeHost();
  host.httpRoutes.set(new URL(reportsEndpoint).origin, server.origin);
  useTransport(host.connect("main"));
});
afterEach(() => {
  useTransport(null);
  host.dispose();
});

const astral = "😀";

describe("report checks", () => {
  it.each<[string, string | null]>([
    ["   \n\t ", DESCRIPTION_EMPTY],
    ["", DESCRIPTION_EMPTY],
    [`  ${astral.repeat(5000)}  `, null],
    [astral.repeat(5001), DESCRIPTION_TOO_LONG],
    ["a".repeat(5000), null],
    ["The record button did nothing.", null],
  ])("description %#", (description, error) => expect(descriptionError(description)).toBe(error));

  it.each<[string, string | null]>([
    ["", null],
    ["   ", null],
    [" ada@example.org ", null],
    ["ada@example", EMAIL_INVALID],
    ["ada example@example.org", EMAIL_INVALID],
    ["@example.org", EMAIL_INVALID],
    ["ada@@example.org", EMAIL_INVALID],
    [`${"a".repeat(242)}@example.org`, null],
    [`${"a".repeat(243)}@example.org`, EMAIL_TOO_LONG],
  ])("e-mail %j", (email, error) => expect(emailError(email)).toBe(error));
});

describe("sending a report", () => {
  const answer = (status: number, body = "", headers: Record<string, string> = {}) =>
    server.handle((_, response) => response.writeHead(status, { "Content-Type": "application/json", ...headers }).end(body));

  it("posts the fields in order, the zip as a file, and reads the report id", async () => {
    answer(201, JSON.stringify({ id: "r_123" }));
    const zip = zipDiagnostics({ "debug.log": "# omitted_lines=0\n", "settings.json": "{}\n" });
    const outcome = await sendProblemReport({
      description: "Clicking Record did nothing",
      email: "ada@example.org",
      systemInfo: { appVersion: "0.5.5", macosVersion: "12", chip: "AMD EPYC 7B13" },
      diagnostics: zip,
    });
    expect(outcome).toEqual({ kind: "success", id: "r_123" });
    const [request] = server.requests;
    expect([request.method, request.path]).toEqual(["POST", "/api/v1/reports"]);
    expect(request.headers["user-agent"]).toBe("Tolvek");
    expect(request.headers.cookie).toBeUndefined();
    expect(request.headers.authorization).toBeUndefined();
    const parts = formParts(request);
    expect(parts.map((part) => [part.name, part.fileName ?? null, part.contentType ?? null])).toEqual([
      ["description", null, null],
      ["email", null, null],
      ["app_version", null, null],
      ["macos_version", null, null],
      ["chip", null, null],
      ["diagnostics", "diagnostics.zip", "application/zip"],
    ]);
    expect(parts.slice(0, 5).map((part) => part.data.toString("utf8"))).toEqual([
      "Clicking Record did nothing",
      "ada@example.org",
      "0.5.5",
      "12",
      "AMD EPYC 7B13",
    ]);
    expect(Buffer.compare(parts[5].data, Buffer.from(zip))).toBe(0);
  });

  it("sends only the description when nothing else is chosen", async () => {
    answer(201, JSON.stringify({ id: "x" }));
    await sendProblemReport({ description: "Only this", email: "" });
    expect(formParts(server.requests[0]).map((part) => part.name)).toEqual(["description"]);
  });

  it.each<[string, () => void, ReportOutcome]>([
    ["a 201 with an id of 64 characters", () => answer(201, JSON.stringify({ id: "i".repeat(64) })), { kind: "success", id: "i".repeat(64) }],
    ["a 201 with an id of 65 characters", () => answer(201, JSON.stringify({ id: "i".repeat(65) })), { kind: "retry" }],
    ["a 201 with an empty id", () => answer(201, JSON.stringify({ id: "" })), { kind: "retry" }],
    ["a 201 without JSON", () => answer(201, "created"), { kind: "retry" }],
    ["a 413", () => answer(413), { kind: "diagnostics-too-large" }],
    [
      "a 422 about the diagnostics",
      () => answer(422, JSON.stringify({ errors: { diagnostics: ["is too large"], email: ["is invalid"] } })),
      { kind: "diagnostics-too-large" },
    ],
    [
      "a 422 about fields",
      () => answer(422, JSON.stringify({ errors: { email: ["is invalid", 7], description: [], name: "x", other: ["a", "b"] } })),
      { kind: "validation", errors: { email: ["is invalid"], other: ["a", "b"] } },
    ],
    [
      "a 422 whose diagnostics messages are not text",
      () => answer(422, JSON.stringify({ errors: { diagnostics: [1] } })),
      { kind: "validation", errors: {} },
    ],
    ["a 429 with Retry-After 120", () => answer(429, "", { "Retry-After": "120" }), { kind: "rate-limited", retryAfterSeconds: 120 }],
    ["a 429 with Retry-After as a date", () => answer(429, "", { "Retry-After": "Wed, 21 Oct 2026 07:28:00 GMT" }), { kind: "rate-limited" }],
    ["a 429 with a huge Retry-After", () => answer(429, "", { "Retry-After": "99999999999999999999" }), { kind: "rate-limited" }],
    ["a 429 without Retry-After", () => answer(429), { kind: "rate-limited" }],
    ["a 500", () => answer(500), { kind: "retry" }],
    ["a redirect, which is not followed", () => answer(302, "", { Location: "/api/v1/elsewhere" }), { kind: "retry" }],
  ])("reads %s", async (_, serve, expected) => {
    serve();
    expect(await sendProblemReport({ description: "x" })).toEqual(expected);
    expect(server.requests.map((request) => request.path)).toEqual(["/api/v1/reports"]);
  });

  it("gives up and aborts the request when no answer comes in time", async () => {
    server.handle(() => undefined);
    expect(await sendProblemReport({ description: "x" }, 300)).toEqual({ kind: "retry" });
    await until(() => server.abandoned === 1, "the aborted request to close");
  });

  it("gives retry when the service cannot be reached", async () => {
    host.httpRoutes.set(new URL(reportsEndpoint).origin, "http://127.0.0.1:1");
    expect(await sendProblemReport({ description: "x" })).toEqual({ kind: "retry" });
  });
});
