// One HTTP exchange from Node for the fake host's network services. Tests point an origin
// of the configuration at a server of theirs (`host.httpRoutes`): the access rules and the
// pages keep the configured address, only the connection goes to 127.0.0.1.
import { request as httpRequest, type IncomingMessage } from "node:http";
import { request as httpsRequest } from "node:https";
import type { FakeHost } from "../FakeHost";

export interface Transfer {
  method: string;
  url: string;
  headers: Record<string, string>;
  body?: Buffer;
  signal?: AbortSignal;
  onStart?(contentLength: number | null): void;
  onChunk?(length: number): void;
}

export interface Received {
  status: number;
  statusText: string;
  url: string;
  headers: Array<[string, string]>;
  body: Buffer;
}

function routed(host: FakeHost, url: string): URL {
  const given = new URL(url);
  const to = host.httpRoutes.get(given.origin);
  return to === undefined ? given : new URL(`${given.pathname}${given.search}`, to);
}

/** Redirects are never followed: a 3xx comes back as the response. */
export function transfer(host: FakeHost, what: Transfer): Promise<Received> {
  const target = routed(host, what.url);
  const send = target.protocol === "https:" ? httpsRequest : httpRequest;
  return new Promise((resolve, reject) => {
    const request = send(target, { method: what.method, headers: what.headers, signal: what.signal }, (response: IncomingMessage) => {
      const length = response.headers["content-length"];
      what.onStart?.(length === undefined ? null : Number(length));
      const chunks: Buffer[] = [];
      response.on("data", (chunk: Buffer) => {
        chunks.push(chunk);
        what.onChunk?.(chunk.length);
      });
      response.on("error", (error) => reject(error.message));
      response.on("end", () => {
        const headers: Array<[string, string]> = [];
        for (let i = 0; i + 1 < response.rawHeaders.length; i += 2) headers.push([response.rawHeaders[i], response.rawHeaders[i + 1]]);
        resolve({ status: response.statusCode ?? 0, statusText: response.statusMessage ?? "", url: what.url, headers, body: Buffer.concat(chunks) });
      });
    });
    request.on("error", (error) => reject(what.signal?.aborted ? "the request was cancelled" : error.message));
    request.end(what.body);
  });
}
