// Rows written straight into the library file, with the defaults a processed meeting has.
import type Database from "../../sqlite/Database";
import type { Word } from "../../../src/meetings/Words";
import { encodeVoiceprint } from "../../../src/speakers/Voiceprint";

export const T0 = "2025-03-04T09:00:00.000Z";

let folders = 0;

export function addMeeting(raw: Database, fields: Record<string, unknown> = {}): number {
  const row = {
    folder: `2025-03-04 - Meeting ${++folders}`,
    title: "Weekly sync",
    started_at: T0,
    status: "ready",
    updated_at: T0,
    created_at: T0,
    ...fields,
  };
  const columns = Object.keys(row);
  const info = raw
    .prepare(`INSERT INTO meetings (${columns.join(", ")}) VALUES (${columns.map((c) => `@${c}`).join(", ")})`)
    .run(row);
  return Number(info.lastInsertRowid);
}

/** Words spread evenly over [start, end]. */
export function wordsOf(text: string, start: number, end: number): Word[] {
  const tokens = text.split(" ").filter((token) => token !== "");
  const step = (end - start) / Math.max(1, tokens.length);
  return tokens.map((w, i) => ({ w, s: round(start + i * step), e: round(start + (i + 1) * step) }));
}

const round = (value: number) => Math.round(value * 1000) / 1000;

export function meId(raw: Database): number {
  return (raw.prepare("SELECT id FROM speakers WHERE is_me = 1").get() as { id: number }).id;
}

export function addSpeaker(raw: Database, name: string, fields: Record<string, unknown> = {}): number {
  const row = { display_name: name, is_me: 0, created_at: T0, updated_at: T0, ...fields };
  const columns = Object.keys(row);
  return Number(
    raw.prepare(`INSERT INTO speakers (${columns.join(", ")}) VALUES (${columns.map((c) => `@${c}`).join(", ")})`).run(row)
      .lastInsertRowid,
  );
}

/** A segment whose displayed and raw text agree, words spread over its span. */
export function addSegment(
  raw: Database,
  meetingId: number,
  track: "mic" | "system",
  start: number,
  end: number,
  text: string,
  fields: Record<string, unknown> = {},
): number {
  const words = JSON.stringify(wordsOf(text, start, end));
  const row = {
    meeting_id: meetingId,
    track,
    start,
    end,
    speaker_id: track === "mic" ? meId(raw) : null,
    diar_label: track === "mic" ? null : "SPEAKER_0",
    text,
    words,
    raw_text: text,
    raw_words: words,
    assignment: track === "mic" ? "channel" : "unassigned",
    ...fields,
  };
  const columns = Object.keys(row);
  return Number(
    raw.prepare(`INSERT INTO segments (${columns.join(", ")}) VALUES (${columns.map((c) => `@${c}`).join(", ")})`).run(row)
      .lastInsertRowid,
  );
}

/** A unit vector pointing mostly along axis `axis`, turned by `mix` toward axis `axis + 1`. */
export function unitVector(axis: number, mix = 0): number[] {
  const values = new Array<number>(256).fill(0);
  values[axis % 256] = Math.cos(mix);
  values[(axis + 1) % 256] = Math.sin(mix);
  return values;
}

export function addVoiceprint(
  raw: Database,
  fields: { vector: number[]; speaker_id?: number | null; segment_id?: number | null; meeting_id?: number | null } & Record<
    string,
    unknown
  >,
): number {
  const { vector, ...rest } = fields;
  const row = {
    speaker_id: null,
    segment_id: null,
    dim: 256,
    model_id: "embed-1",
    meeting_id: null,
    seg_start: 0,
    seg_end: 5,
    quality: 5,
    provenance: "human_confirmed",
    is_negative: 0,
    created_at: T0,
    ...rest,
    vector: Buffer.from(encodeVoiceprint(vector), "hex"),
  };
  const columns = Object.keys(row);
  return Number(
    raw.prepare(`INSERT INTO embeddings (${columns.join(", ")}) VALUES (${columns.map((c) => `@${c}`).join(", ")})`).run(row)
      .lastInsertRowid,
  );
}

export function rows<T = Record<string, unknown>>(raw: Database, sql: string, ...values: unknown[]): T[] {
  return raw.prepare(sql).all(...values) as T[];
}
