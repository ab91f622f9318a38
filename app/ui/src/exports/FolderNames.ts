import { clipUnits } from "../meetings/TextClip";

const TITLE_LIMIT = 80;

export function cleanTitle(title: string): string {
  const cleaned = clipUnits(title.replace(/[/:\\]/g, "-").replace(/\s+/g, " ").trim(), TITLE_LIMIT).trim();
  return cleaned === "" ? "Untitled" : cleaned;
}

// The same letters in any case are one name on a case-insensitive disk, whatever the user's
// language: a Turkish locale would lower "I" to the dotless "ı" and miss "BILLING" = "billing".
const lowered = (name: string) => name.toLowerCase();

/** "<date> - <title>", with " (2)", " (3)", ... while the name is in use in any letter case. */
export function folderName(date: string, title: string, namesInUse: Iterable<string>): string {
  const base = `${date} - ${cleanTitle(title)}`;
  const taken = new Set<string>();
  for (const name of namesInUse) taken.add(lowered(name.endsWith(".md") ? name.slice(0, -3) : name));
  let candidate = base;
  for (let n = 2; taken.has(lowered(candidate)); n++) candidate = `${base} (${n})`;
  return candidate;
}

/** A folder name that names exactly one entry inside its root. */
export function isPlainFolderName(folder: string): boolean {
  return folder !== "" && folder !== "." && folder !== ".." && !/[/\\]/.test(folder);
}
