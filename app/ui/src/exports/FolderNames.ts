import { clipBytes, clipUnits, utf8Size } from "../meetings/TextClip";

const TITLE_LIMIT = 80;

// Control characters count as white space: a NUL would end the name where the system reads
// it, and the others (a bell, an escape) only garble a listing.
const BLANKS = /[\s\u0000-\u001f\u007f]+/g;

export function cleanTitle(title: string): string {
  const cleaned = clipUnits(title.replace(/[/:\\]/g, "-").replace(BLANKS, " ").trim(), TITLE_LIMIT).trim();
  return cleaned === "" ? "Untitled" : cleaned;
}

// The same letters in any case are one name on a case-insensitive disk, whatever the user's
// language: a Turkish locale would lower "I" to the dotless "ı" and miss "BILLING" = "billing".
// So are the composed and decomposed forms of one letter ("é" and "e" with an accent) on a
// Mac's disk, where a sync tool would put two such folders into one or rename one of them.
const lowered = (name: string) => name.normalize("NFC").toLowerCase();

// The longest name the usual Linux file systems give a folder or file, in UTF-8 bytes. The
// note "<folder>.md" lies inside the folder and is written through "<folder>.md.tmp" (see
// Exports), so it is the folder's name that must leave room for the longer of the two.
const NAME_BYTES = 255;
const NOTE_EXTENSION = ".md";
const NOTE_TAIL_BYTES = ".md.tmp".length;

/**
 * "<date> - <title>", with " (2)", " (3)", ... while the name is in use in any letter case.
 * A title in a script of several bytes a character (80 Chinese characters are 240 bytes) is
 * cut further, so that the name with its number and the note's ending stays a name the file
 * system takes.
 */
export function folderName(date: string, title: string, namesInUse: Iterable<string>): string {
  const prefix = `${date} - `;
  const cleaned = cleanTitle(title);
  const named = (suffix: string) =>
    `${prefix}${clipBytes(cleaned, NAME_BYTES - utf8Size(prefix) - utf8Size(suffix) - NOTE_TAIL_BYTES)}${suffix}`;
  const taken = new Set<string>();
  for (const name of namesInUse) taken.add(lowered(name.endsWith(NOTE_EXTENSION) ? name.slice(0, -NOTE_EXTENSION.length) : name));
  let candidate = named("");
  for (let n = 2; taken.has(lowered(candidate)); n++) candidate = named(` (${n})`);
  return candidate;
}

/** Whether two names are one name where folder names are compared (see folderName). */
export const sameFolderName = (a: string, b: string): boolean => lowered(a) === lowered(b);

/** A folder name that names exactly one entry inside its root. */
export function isPlainFolderName(folder: string): boolean {
  return folder !== "" && folder !== "." && folder !== ".." && !/[/\\]/.test(folder);
}
