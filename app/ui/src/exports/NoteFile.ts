// The meeting note: frontmatter and transcript section belong to the application, the
// rest of the file to the user, and every export keeps the user's part as it was.
export const TRANSCRIPT_START = "<!-- tolvek:transcript:start -->";
export const TRANSCRIPT_END = "<!-- tolvek:transcript:end -->";

export const ownedKeys = ["title", "date", "start_time", "end_time", "duration_min", "app", "attendees", "audio_folder"] as const;
export type OwnedKey = (typeof ownedKeys)[number];
export type OwnedValues = Record<OwnedKey, string | number | string[]>;

const reserved = new Set(["null", "true", "false", "yes", "no", "on", "off"]);

export function frontmatterScalar(value: string | number): string {
  if (typeof value === "number") return String(value);
  // A plain YAML scalar loses a trailing blank, so only a value that ends in a visible character stays bare.
  const bare =
    (/^[A-Za-z](?:[A-Za-z0-9 ._/-]*[A-Za-z0-9._/-])?$/.test(value) && !reserved.has(value.toLowerCase())) ||
    /^\d{4}-\d{2}-\d{2}$/.test(value);
  if (bare) return value;
  // JSON leaves DEL, the C1 controls, the line and paragraph separators and U+FEFF as they are, which
  // YAML readers refuse or take for line breaks; its \u escapes mean the same in YAML's double quotes.
  return JSON.stringify(value).replace(
    /[\u007f-\u009f\u2028\u2029\ufeff]/g,
    (character) => `\\u${character.charCodeAt(0).toString(16).padStart(4, "0")}`,
  );
}

function ownedLines(values: OwnedValues): string[] {
  return ownedKeys.flatMap((key) => {
    const value = values[key];
    return Array.isArray(value)
      ? [`${key}:`, ...value.map((item) => `  - ${frontmatterScalar(item)}`)]
      : [`${key}: ${frontmatterScalar(value)}`];
  });
}

export interface ParsedNote {
  preserved: string[];
  body: string;
}

const FRONTMATTER_MISSING = "Export frontmatter is missing. Restore its --- delimiters, then retry.";
const ownedKeyLine = /^([A-Za-z_][\w-]*):/;

export function parseNote(text: string): ParsedNote {
  const opening = /^---\r?\n/.exec(text);
  if (opening === null) throw new Error(FRONTMATTER_MISSING);
  const closing = /^---(\r?\n|$)/m;
  const rest = text.slice(opening[0].length);
  const found = closing.exec(rest);
  if (found === null) throw new Error(FRONTMATTER_MISSING);
  const block = rest.slice(0, found.index);
  const body = rest.slice(found.index + found[0].length);
  const lines = block === "" ? [] : block.replace(/\r?\n$/, "").split(/\r?\n/);
  const preserved: string[] = [];
  let dropping = false;
  for (const line of lines) {
    const key = ownedKeyLine.exec(line)?.[1];
    if (key !== undefined) {
      dropping = (ownedKeys as readonly string[]).includes(key);
      if (!dropping) preserved.push(line);
      continue;
    }
    if (dropping && (line === "" || /^\s/.test(line) || line.startsWith("- "))) continue;
    dropping = false;
    preserved.push(line);
  }
  return { preserved, body };
}

export function newNoteBody(escapedTitle: string): string {
  return [
    "",
    `# ${escapedTitle}`,
    "",
    "## Summary",
    "<!-- claude:summary:start -->",
    "<!-- claude:summary:end -->",
    "",
    "## Action Items",
    "<!-- claude:actions:start -->",
    "<!-- claude:actions:end -->",
    "",
    "## Transcript",
    TRANSCRIPT_START,
    TRANSCRIPT_END,
    "",
  ].join("\n");
}

function count(text: string, needle: string): number {
  return text.split(needle).length - 1;
}

export function replaceTranscript(body: string, markdown: string): string {
  const start = body.indexOf(TRANSCRIPT_START);
  const end = body.indexOf(TRANSCRIPT_END);
  if (count(body, TRANSCRIPT_START) !== 1 || count(body, TRANSCRIPT_END) !== 1 || end < start + TRANSCRIPT_START.length) {
    throw new Error("Export transcript markers are missing or duplicated. Restore them, then retry.");
  }
  return `${body.slice(0, start + TRANSCRIPT_START.length)}\n${markdown}\n${body.slice(end)}`;
}

export function buildNote(values: OwnedValues, note: ParsedNote, markdown: string): string {
  const frontmatter = [...ownedLines(values), ...note.preserved];
  return `---\n${frontmatter.join("\n")}\n---\n${replaceTranscript(note.body, markdown)}`;
}
