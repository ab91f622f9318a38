/** One timed word of a transcript, as stored in the words JSON. */
export interface Word {
  w: string;
  s: number;
  e: number;
}

const isFiniteNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/** A list of words that never goes back in time, each ending no earlier than it starts. */
export function isValidWordList(value: unknown): value is Word[] {
  if (!Array.isArray(value)) return false;
  let previous: Word | null = null;
  for (const item of value) {
    if (typeof item !== "object" || item === null) return false;
    const word = item as Partial<Word>;
    if (typeof word.w !== "string" || !isFiniteNumber(word.s) || !isFiniteNumber(word.e) || word.e < word.s) return false;
    if (previous !== null && (word.s < previous.s || word.e < previous.e)) return false;
    previous = word as Word;
  }
  return true;
}

export function parseJson(text: string | null | undefined): unknown {
  if (typeof text !== "string") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** The valid word list stored in `text`, or null. */
export function validWords(text: string | null | undefined): Word[] | null {
  const parsed = parseJson(text);
  return isValidWordList(parsed) ? parsed : null;
}

/** The words for display: the stored list when it is valid, else none. */
export function displayWords(text: string | null | undefined): Word[] {
  return validWords(text) ?? [];
}

export const joinWords = (words: readonly Word[]): string => words.map((word) => word.w).join(" ");

/** The stored list as the dictionary reads it: any array, else none. */
export function wordArray(text: string | null | undefined): Word[] {
  const parsed = parseJson(text);
  return Array.isArray(parsed) ? (parsed as Word[]) : [];
}
