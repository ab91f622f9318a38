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
  /** The line end of the note's opening line: the lines the export writes follow it. */
  lineEnd: "\n" | "\r\n";
  /** How the frontmatter closes: "---", or the "..." that ends a YAML document. */
  closing: "---" | "...";
}

const FRONTMATTER_MISSING = "Export frontmatter is missing. Restore its --- delimiters, then retry.";
// YAML lets a key be quoted and have blanks before its colon; either way it is the same key.
const keyLine = /^(?:([A-Za-z_][\w-]*)|"([A-Za-z_][\w-]*)"|'([A-Za-z_][\w-]*)')[ \t]*:/;
// An item of a block list; an editor that trims trailing blanks leaves an empty item as "-".
const itemLine = /^-(?:\s|$)/;
// Editors may leave blanks after a delimiter; a YAML document may also end with "...".
const closingLine = /^(---|\.\.\.)[ \t]*$/;

export function parseNote(text: string): ParsedNote {
  const opening = /^---[ \t]*(\r?\n)/.exec(text);
  if (opening === null) throw new Error(FRONTMATTER_MISSING);
  const lines: string[] = [];
  let closing: ParsedNote["closing"] | null = null;
  let at = opening[0].length;
  while (closing === null && at < text.length) {
    const next = text.indexOf("\n", at);
    const end = next === -1 ? text.length : next + 1;
    const line = text.slice(at, next === -1 ? end : next).replace(/\r$/, "");
    const delimiter = closingLine.exec(line);
    if (delimiter === null) lines.push(line);
    else closing = delimiter[1] as ParsedNote["closing"];
    at = end;
  }
  if (closing === null) throw new Error(FRONTMATTER_MISSING);
  const preserved: string[] = [];
  let dropping = false;
  for (const line of lines) {
    const match = keyLine.exec(line);
    if (match !== null) {
      dropping = (ownedKeys as readonly string[]).includes(match[1] ?? match[2] ?? match[3]);
      if (!dropping) preserved.push(line);
      continue;
    }
    if (dropping && (line === "" || /^\s/.test(line) || itemLine.test(line))) continue;
    // A comment between an owned key and its items is the user's, and the items after it are still the key's.
    if (dropping && line.startsWith("#")) {
      preserved.push(line);
      continue;
    }
    dropping = false;
    preserved.push(line);
  }
  return { preserved, body: text.slice(at), lineEnd: opening[1] as ParsedNote["lineEnd"], closing };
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

// A note saved in a legacy encoding (cp1252 from an older Windows editor) is read with U+FFFD for
// each of its non-ASCII bytes; writing it back would put those marks in place of the user's
// characters for good, so the note is left as it is until it is saved as UTF-8.
function notLost(userText: string): void {
  if (userText.includes("\uFFFD")) {
    throw new Error("Export note holds text that is not UTF-8 (shown as \uFFFD). Save it as UTF-8 or remove those characters, then retry.");
  }
}

export function replaceTranscript(body: string, markdown: string, lineEnd = "\n"): string {
  const start = body.indexOf(TRANSCRIPT_START);
  const end = body.indexOf(TRANSCRIPT_END);
  if (count(body, TRANSCRIPT_START) !== 1 || count(body, TRANSCRIPT_END) !== 1 || end < start + TRANSCRIPT_START.length) {
    throw new Error("Export transcript markers are missing or duplicated. Restore them, then retry.");
  }
  notLost(body.slice(0, start) + body.slice(end));
  const section = markdown.replace(/\n/g, lineEnd);
  return `${body.slice(0, start + TRANSCRIPT_START.length)}${lineEnd}${section}${lineEnd}${body.slice(end)}`;
}

/** The whole note; a note saved with CRLF gets CRLF in the parts the export writes too, so it keeps one kind of line end. */
export function buildNote(values: OwnedValues, note: ParsedNote, markdown: string): string {
  const { lineEnd } = note;
  notLost(note.preserved.join("\n"));
  const frontmatter = [...ownedLines(values), ...note.preserved];
  return `---${lineEnd}${frontmatter.join(lineEnd)}${lineEnd}${note.closing}${lineEnd}${replaceTranscript(note.body, markdown, lineEnd)}`;
}
