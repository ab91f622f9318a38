import { applyDictionary, type CompiledRules, type DictionaryResult } from "../dictionary/DictionaryRules";
import type { SegmentRow } from "./types";
import { wordArray } from "./Words";

type TextFields = Pick<SegmentRow, "manual_text" | "manual_words" | "raw_text" | "raw_words" | "text" | "words">;

/** What a row shows: the user's correction when it has one, else its raw text under the dictionary. */
export function displayedText(row: TextFields, rules: CompiledRules): DictionaryResult {
  if (row.manual_words !== null) {
    return { text: row.manual_text ?? "", words: wordArray(row.manual_words), replacements: 0 };
  }
  return applyDictionary(row.raw_text ?? row.text ?? "", wordArray(row.raw_words ?? row.words), rules);
}
