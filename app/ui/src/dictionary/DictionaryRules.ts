// The user's correction rules and how one is applied to a segment's text and words.
import type { Word } from "../meetings/Words";
import {
  codePoints,
  collate,
  fold,
  foldCodePoint,
  graphemeBoundaries,
  graphemeCount,
  isWordCharacter,
  perCharacterFold,
} from "./Folding";

export interface RuleInput {
  source: string;
  replacement: string;
}

export interface DictionaryRule extends RuleInput {
  id: number;
  normalizedSource: string;
  createdAt: string;
  updatedAt: string;
}

export interface CompiledRule extends RuleInput {
  folded: string;
}

export type CompiledRules = readonly CompiledRule[];

export interface DictionaryResult {
  text: string;
  words: Word[];
  replacements: number;
}

export const MAX_RULES = 5000;
const MAX_GRAPHEMES = 500;

function checkField(value: string, field: "Source" | "Replacement"): string {
  const trimmed = value.trim();
  if (trimmed === "") throw new Error(`${field} cannot be blank.`);
  if (/[\t\r\n]/.test(trimmed)) throw new Error(`${field} cannot contain tabs or newlines.`);
  if (graphemeCount(trimmed) > MAX_GRAPHEMES) throw new Error(`${field} cannot exceed 500 graphemes.`);
  return trimmed;
}

/** The rules with both texts trimmed, or the first broken limit as an error. */
export function validateRules(rules: readonly RuleInput[]): RuleInput[] {
  if (rules.length > MAX_RULES) throw new Error("The dictionary cannot contain more than 5,000 rules.");
  const seen = new Set<string>();
  return rules.map((rule) => {
    const source = checkField(rule.source, "Source");
    const replacement = checkField(rule.replacement, "Replacement");
    if (graphemeCount(replacement) > graphemeCount(source) * 20 + 40) {
      throw new Error("Replacement is too large for its source.");
    }
    const folded = fold(source);
    if (seen.has(folded)) throw new Error("Dictionary sources must be unique.");
    seen.add(folded);
    return { source, replacement };
  });
}

/** A rule ready for matching: texts are matched on their per-character fold. */
export const compileRule = (rule: RuleInput): CompiledRule => ({
  source: rule.source,
  replacement: rule.replacement,
  folded: perCharacterFold(rule.source),
});

export function compileRules(rules: readonly RuleInput[]): CompiledRule[] {
  return validateRules(rules).map(compileRule);
}

const hasCase = (letter: string) => letter.toLowerCase() !== letter.toUpperCase();

/** Capitalises the replacement when the match begins with a capital, unless it has its own capitals. */
export function transferCase(replacement: string, matched: string): string {
  const letters = codePoints(replacement);
  if (letters.some((c) => /\p{Lu}/u.test(c)) || !letters.some(hasCase)) return replacement;
  const first = codePoints(matched).find(hasCase);
  if (first === undefined || !/\p{Lu}/u.test(first)) return replacement;
  const index = letters.findIndex((c) => /\p{L}/u.test(c));
  if (index < 0) return replacement;
  letters[index] = letters[index].toUpperCase();
  return letters.join("");
}

interface Match {
  start: number;
  end: number;
  text: string;
}

/** The folded text and, for each code point, where its fold begins. */
function foldMap(cps: readonly string[]): { folded: string; starts: number[] } {
  const starts: number[] = [];
  let folded = "";
  for (const cp of cps) {
    starts.push(folded.length);
    folded += foldCodePoint(cp);
  }
  starts.push(folded.length);
  return { folded, starts };
}

function findMatches(cps: readonly string[], rules: CompiledRules): Match[] {
  const { folded, starts } = foldMap(cps);
  const endAt = new Map<number, number>();
  starts.forEach((offset, index) => endAt.set(offset, index));
  // Made only when a source is found: most texts match no rule.
  let boundaries: Set<number> | null = null;
  const atBoundary = (index: number) => (boundaries ??= graphemeBoundaries(cps)).has(index);
  const matches: Match[] = [];
  let position = 0;
  while (position < cps.length) {
    let best: { rule: CompiledRule; end: number } | null = null;
    if (!isWordCharacter(cps[position - 1])) {
      for (const rule of rules) {
        if (rule.folded === "" || !folded.startsWith(rule.folded, starts[position])) continue;
        const end = endAt.get(starts[position] + rule.folded.length);
        if (end === undefined || end <= position || isWordCharacter(cps[end])) continue;
        if (!atBoundary(position) || !atBoundary(end)) continue;
        if (
          best === null ||
          rule.folded.length > best.rule.folded.length ||
          (rule.folded.length === best.rule.folded.length &&
            (collate(rule.folded, best.rule.folded) < 0 ||
              (collate(rule.folded, best.rule.folded) === 0 && collate(rule.replacement, best.rule.replacement) < 0)))
        ) {
          best = { rule, end };
        }
      }
    }
    if (best === null) {
      position++;
      continue;
    }
    const matched = cps.slice(position, best.end).join("");
    matches.push({ start: position, end: best.end, text: transferCase(best.rule.replacement, matched) });
    position = best.end;
  }
  return matches;
}

/** Where each word stands in the text, in code points, searched from left to right. */
function locateWords(text: string, cps: readonly string[], words: readonly Word[]): Array<[number, number]> {
  // Code-point index of each UTF-16 offset that starts a code point.
  const indexOfOffset = new Map<number, number>();
  let offset = 0;
  cps.forEach((cp, index) => {
    indexOfOffset.set(offset, index);
    offset += cp.length;
  });
  indexOfOffset.set(offset, cps.length);
  const offsets = [...indexOfOffset.keys()];
  let cursor = 0;
  return words.map((word) => {
    const target = typeof word.w === "string" ? word.w.normalize("NFC") : "";
    if (target !== "") {
      let found = text.indexOf(target, offsets[cursor]);
      while (found >= 0 && !indexOfOffset.has(found)) found = text.indexOf(target, found + 1);
      if (found >= 0) {
        const start = indexOfOffset.get(found)!;
        const end = indexOfOffset.get(found + target.length) ?? start + codePoints(target).length;
        cursor = end;
        return [start, end];
      }
      const wanted = fold(target);
      for (let start = cursor; start < cps.length; start++) {
        let accumulated = "";
        for (let end = start; end < cps.length; end++) {
          accumulated += foldCodePoint(cps[end]);
          if (!wanted.startsWith(accumulated)) break;
          if (accumulated === wanted) {
            cursor = end + 1;
            return [start, end + 1];
          }
        }
      }
    }
    return [cursor, cursor];
  });
}

/** Applies the rules to one segment: whole words only, ignoring case, longest source first. */
export function applyDictionary(text: string, words: readonly Word[], rules: CompiledRules): DictionaryResult {
  const normalized = text.normalize("NFC");
  const cps = codePoints(normalized);
  const matches = rules.length === 0 ? [] : findMatches(cps, rules);
  if (matches.length === 0) return { text: normalized, words: [...words], replacements: 0 };

  const replaced = (from: number, to: number): string => {
    let out = "";
    let at = from;
    for (const match of matches) {
      if (match.end <= from || match.start >= to) continue;
      out += cps.slice(at, match.start).join("") + match.text;
      at = match.end;
    }
    return out + cps.slice(at, to).join("");
  };

  const ranges = locateWords(normalized, cps, words);
  // Each match's affected words; matches that share words form one group.
  const groups: Array<{ first: number; last: number; start: number; end: number }> = [];
  for (const match of matches) {
    const affected = ranges
      .map((range, index) => ({ range, index }))
      .filter(({ range }) => range[0] < match.end && range[1] > match.start)
      .map(({ index }) => index);
    if (affected.length === 0) continue;
    const first = affected[0];
    const last = affected[affected.length - 1];
    const group = groups[groups.length - 1];
    if (group !== undefined && first <= group.last) {
      group.last = Math.max(group.last, last);
      group.end = Math.max(group.end, match.end);
    } else {
      groups.push({ first, last, start: match.start, end: match.end });
    }
  }
  const newWords: Word[] = [];
  let next = 0;
  for (const group of groups) {
    newWords.push(...words.slice(next, group.first));
    const from = Math.min(ranges[group.first][0], group.start);
    const to = Math.max(ranges[group.last][1], group.end);
    newWords.push({ w: replaced(from, to), s: words[group.first].s, e: words[group.last].e });
    next = group.last + 1;
  }
  newWords.push(...words.slice(next));
  return { text: replaced(0, cps.length), words: newWords, replacements: matches.length };
}

/** The rules whose folded source occurs in the folded text: the only ones that can match. */
export function rulesFor(foldedText: string, rules: CompiledRules): CompiledRule[] {
  return rules.filter((rule) => foldedText.includes(rule.folded));
}
