// Types of the lint rule for the tests, which are type-checked; the rule itself is plain
// JavaScript so that ESLint loads it as it is.
import type { Rule } from "eslint";

declare const rule: Rule.RuleModule;
export default rule;

export function resolveModule(fromFile: string, specifier: string): string | null;

export function chainBack(
  start: string,
  target: string,
  importsOf: (file: string) => readonly string[],
  dead?: Set<string>,
): string[] | null;
