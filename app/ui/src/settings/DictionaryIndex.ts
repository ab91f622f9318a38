// The dictionary page's long list: the find filter, the letter of each rule and its group.
import type { DictionaryRule } from "../dictionary/DictionaryRules";

/** From this many rules on, the page groups them by letter and shows the letter index. */
export const LONG_LIST_RULES = 15;

export const DIGITS = "0–9";
export const OTHERS = "#";
export const letterKeys: readonly string[] = [..."ABCDEFGHIJKLMNOPQRSTUVWXYZ", DIGITS, OTHERS];

/** Rules whose source, a space and replacement hold the trimmed text, ignoring case. */
export function filterRules<T extends Pick<DictionaryRule, "source" | "replacement">>(rules: readonly T[], find: string): readonly T[] {
  const wanted = find.trim().toLowerCase();
  if (wanted === "") return rules;
  return rules.filter((rule) => `${rule.source} ${rule.replacement}`.toLowerCase().includes(wanted));
}

/** The first character of the trimmed source without its accents: A–Z, "0–9" for a digit, else "#". */
export function ruleLetter(source: string): string {
  const first = source.trim().codePointAt(0);
  if (first === undefined) return OTHERS;
  const base = String.fromCodePoint(first).normalize("NFD").replace(/\p{M}/gu, "").toUpperCase();
  if (/^[A-Z]$/.test(base)) return base;
  if (/^\p{Nd}$/u.test(base)) return DIGITS;
  return OTHERS;
}

const bySource = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

export interface RuleGroup<T> {
  letter: string;
  rules: T[];
}

/** The letter groups that hold rules, A … Z, "0–9", "#", each sorted by source. */
export function groupRules<T extends Pick<DictionaryRule, "source">>(rules: readonly T[]): RuleGroup<T>[] {
  const groups = new Map<string, T[]>(letterKeys.map((letter) => [letter, []]));
  for (const rule of rules) groups.get(ruleLetter(rule.source))!.push(rule);
  return letterKeys
    .map((letter) => ({ letter, rules: groups.get(letter)!.sort((a, b) => bySource.compare(a.source, b.source)) }))
    .filter((group) => group.rules.length > 0);
}

/** The count beside the find field: shown in long-list mode or while filtering. */
export function ruleCountText(shown: number, all: number, filtering: boolean): string {
  if (filtering) return `${shown} of ${all} rules`;
  return `${all} ${all === 1 ? "rule" : "rules"}`;
}
