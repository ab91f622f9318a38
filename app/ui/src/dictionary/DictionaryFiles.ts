// dictionary.json (and the older dictionary.txt) in the export directory.
import { fileErrorSentence } from "../shared/errors";
import { exists, mkdir, readTextFile, writeTextFile } from "../host/fs";
import { join } from "../host/path";
import { exportDirectory } from "../exports/MeetingFolders";
import { validateRules, type RuleInput } from "./DictionaryRules";
import { replaceRules, listRules, type ReplayResult } from "./DictionaryStore";
import { collate, fold } from "./Folding";
import { isRecord as isObject } from "../shared/isRecord";

const TEXT_HEADER = "# Tolvek dictionary v1";

export function serializeDictionary(rules: readonly RuleInput[]): string {
  const sorted = [...rules].sort(
    (a, b) => collate(fold(a.source), fold(b.source)) || collate(a.replacement, b.replacement),
  );
  return `${JSON.stringify({ version: 2, rules: sorted.map((rule) => ({ from: rule.source, to: rule.replacement })) }, null, 2)}\n`;
}

export function parseDictionaryFile(text: string): RuleInput[] {
  const normalized = text.replace(/\r\n?/g, "\n");
  if (normalized.startsWith(TEXT_HEADER)) {
    const lines = normalized.split("\n");
    if (lines[0] !== TEXT_HEADER) throw new Error("Dictionary file must start with # Tolvek dictionary v1.");
    const rules: RuleInput[] = [];
    lines.forEach((line, index) => {
      if (index === 0 || line === "") return;
      const fields = line.split("\t");
      if (fields.length !== 2) throw new Error(`Invalid dictionary rule on line ${index + 1}: expected one tab.`);
      rules.push({ source: fields[0], replacement: fields[1] });
    });
    return validateRules(rules);
  }
  if (!normalized.trimStart().startsWith("{")) {
    throw new Error("Dictionary file must start with # Tolvek dictionary v1 or JSON v2.");
  }
  let value: unknown;
  try {
    value = JSON.parse(normalized);
  } catch (error) {
    throw new Error(`Invalid dictionary JSON: ${error instanceof Error ? error.message : String(error)}`);
  }
  if (!isObject(value)) throw new Error("Dictionary JSON must be an object.");
  if (value.version !== 2) throw new Error("Dictionary JSON must have version 2.");
  if (!Array.isArray(value.rules)) throw new Error("Dictionary JSON key 'rules' must be an array.");
  const rules = value.rules.map((entry, i): RuleInput => {
    if (!isObject(entry)) throw new Error(`Invalid dictionary entry at rules[${i}].`);
    if (typeof entry.from !== "string") throw new Error(`Invalid dictionary entry at rules[${i}].from.`);
    if (typeof entry.to !== "string") throw new Error(`Invalid dictionary entry at rules[${i}].to.`);
    return { source: entry.from, replacement: entry.to };
  });
  return validateRules(rules);
}

export async function exportDictionary(): Promise<{ path: string; count: number }> {
  const directory = await exportDirectory();
  const rules = await listRules();
  const path = await join(directory, "dictionary.json");
  try {
    if (!(await exists(directory))) await mkdir(directory, { recursive: true });
    await writeTextFile(path, serializeDictionary(rules));
  } catch (error) {
    throw new Error(fileErrorSentence("write", path, error));
  }
  return { path, count: rules.length };
}

export interface ImportResult {
  path: string;
  imported: number;
  added: number;
  updated: number;
  unchanged: number;
  replay: ReplayResult;
}

export async function importDictionary(progress?: (completed: number, total: number) => void): Promise<ImportResult> {
  const directory = await exportDirectory();
  const jsonPath = await join(directory, "dictionary.json");
  const path = (await exists(jsonPath)) ? jsonPath : await join(directory, "dictionary.txt");
  let text: string;
  try {
    text = await readTextFile(path);
  } catch (error) {
    throw new Error(fileErrorSentence("read", path, error));
  }
  const rules = parseDictionaryFile(text);
  const current = new Map((await listRules()).map((rule) => [fold(rule.source), rule.replacement]));
  let added = 0;
  let updated = 0;
  let unchanged = 0;
  for (const rule of rules) {
    const existing = current.get(fold(rule.source));
    if (existing === undefined) added++;
    else if (existing === rule.replacement) unchanged++;
    else updated++;
  }
  const replay = await replaceRules(rules, progress);
  return { path, imported: rules.length, added, updated, unchanged, replay };
}
