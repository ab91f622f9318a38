import { randomUUID } from "node:crypto";
import type { Call, FakeHost } from "../FakeHost";
import { Refusals } from "../Refusals";
import { unsignedArg } from "./arguments";
import { transfer, type Received } from "./transfer";

interface Entry {
  window: string;
  method: string;
  url: string;
  headers: Record<string, string>;
  body?: Buffer;
  abort: AbortController;
  response?: Received;
}

function invalid(call: Call, argument: string, reason: string): never {
  throw Refusals.invalidArgument(argument, call.command, reason);
}

// body: {text} | {base64} | {multipart: [{name, value} | {name, fileName, contentType, base64}]}
function readBody(call: Call, headers: Record<string, string>): Buffer | undefined {
  const body = call.args.body;
  if (body === undefined || body === null) return undefined;
  if (typeof body !== "object" || Array.isArray(body)) invalid(call, "body", "expected an object");
  const given = body as Record<string, unknown>;
  if (typeof given.text === "string") return Buffer.from(given.text, "utf8");
  if (typeof given.base64 === "string") return Buffer.from(given.base64, "base64");
  if (!Array.isArray(given.multipart)) invalid(call, "body", "expected text, base64 or multipart");
  const boundary = `----tolvek-${randomUUID()}`;
  const pieces: Buffer[] = [];
  for (const item of given.multipart as unknown[]) {
    const part = item as Record<string, unknown>;
    if (typeof part?.name !== "string") invalid(call, "body", "expected named form parts");
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${part.name}"`;
    let data: Buffer;
    if (typeof part.fileName === "string") {
      head += `; filename="${part.fileName}"\r\nContent-Type: ${typeof part.contentType === "string" ? part.contentType : "application/octet-stream"}`;
      data = Buffer.from(typeof part.base64 === "string" ? part.base64 : "", "base64");
    } else if (typeof part.value === "string") {
      data = Buffer.from(part.value, "utf8");
    } else {
      invalid(call, "body", "expected a value or a file in every form part");
    }
    pieces.push(Buffer.from(`${head}\r\n\r\n`, "utf8"), data, Buffer.from("\r\n"));
  }
  pieces.push(Buffer.from(`--${boundary}--\r\n`));
  headers["Content-Type"] = `multipart/form-data; boundary=${boundary}`;
  return Buffer.concat(pieces);
}

// The shell's HTTP service (app/services/HttpService.cpp): made, sent, body read once,
// cancelled at any point; no cookies, no redirects.
export function registerHttp(host: FakeHost): void {
  let nextId = 1;
  const entries = new Map<number, Entry>();
  host.onDispose(() => {
    for (const entry of entries.values()) entry.abort.abort();
  });
  const own = (call: Call) => {
    const rid = unsignedArg(call, "rid");
    const entry = entries.get(rid);
    if (!entry || entry.window !== call.window) throw `no request ${rid}`;
    return { rid, entry };
  };

  host.commands.set("http.fetch", (call) => {
    const headers: Record<string, string> = {};
    const given = call.args.headers;
    if (given !== undefined && given !== null) {
      if (typeof given !== "object" || Array.isArray(given)) invalid(call, "headers", "expected an object");
      for (const [name, value] of Object.entries(given as Record<string, unknown>)) {
        if (typeof value !== "string") invalid(call, "headers", "expected text values");
        headers[name] = value;
      }
    }
    const body = readBody(call, headers);
    const method = typeof call.args.method === "string" ? call.args.method : "GET";
    const rid = nextId++;
    entries.set(rid, { window: call.window, method, url: call.resolved.url as string, headers, body, abort: new AbortController() });
    return rid;
  });
  host.commands.set("http.fetchSend", async (call) => {
    const { rid, entry } = own(call);
    const response = await transfer(host, { ...entry, signal: entry.abort.signal });
    entry.response = response;
    return { status: response.status, statusText: response.statusText, url: response.url, headers: response.headers, rid };
  });
  host.commands.set("http.fetchReadBody", (call) => {
    const { rid, entry } = own(call);
    if (!entry.response) throw `request ${rid} has no response yet`;
    entries.delete(rid);
    return [...entry.response.body];
  });
  host.commands.set("http.fetchCancel", (call) => {
    const { rid, entry } = own(call);
    entry.abort.abort();
    entries.delete(rid);
    return null;
  });
}
