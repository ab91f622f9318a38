import { invoke } from "./invoke";
import { HostError } from "./transport";

const cancelled = () => new HostError("request-cancelled", "the request was cancelled");

/** A form field, or a file given as base64 text. */
export type FormPart =
  | { name: string; value: string }
  | { name: string; fileName: string; contentType: string; base64: string };

export type RequestBody = { text: string } | { base64: string } | { multipart: FormPart[] };

export interface HttpRequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: RequestBody;
  /** Milliseconds. */
  connectTimeout?: number;
  timeout?: number;
  /** Cancels the request in the shell; the call then rejects. */
  signal?: AbortSignal;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  /** The first value of a header, by name in any case. */
  header(name: string): string | null;
  /** The body, read once. */
  bytes(): Promise<Uint8Array>;
}

interface SentResponse {
  status: number;
  statusText: string;
  headers: Array<[string, string]>;
  rid: number;
}

/** One request through the shell's HTTP service; redirects come back as responses. */
export async function fetchHttp(url: string, options: HttpRequestOptions = {}): Promise<HttpResponse> {
  const { signal } = options;
  if (signal?.aborted) throw cancelled();
  const rid = await invoke<number>("http.fetch", {
    url,
    method: options.method ?? "GET",
    headers: options.headers ?? {},
    body: options.body ?? null,
    ...(options.connectTimeout !== undefined ? { connectTimeout: options.connectTimeout } : {}),
    ...(options.timeout !== undefined ? { timeout: options.timeout } : {}),
  });
  const cancel = () => void invoke("http.fetchCancel", { rid }).catch(() => undefined);
  signal?.addEventListener("abort", cancel, { once: true });
  try {
    if (signal?.aborted) throw cancelled();
    const sent = await invoke<SentResponse>("http.fetchSend", { rid });
    if (signal?.aborted) throw cancelled();
    return {
      status: sent.status,
      statusText: sent.statusText,
      header: (name) => sent.headers.find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1] ?? null,
      bytes: async () => Uint8Array.from(await invoke<number[]>("http.fetchReadBody", { rid })),
    };
  } finally {
    signal?.removeEventListener("abort", cancel);
  }
}
