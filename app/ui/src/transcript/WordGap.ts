// Whether a space goes between two pieces of transcript text, and the display text of a
// word list with where each word starts.
const closesWithoutSpace = /^[,.;:!?%…)}\]’”]/u;
const opensWithoutSpace = /[(\[{“‘]$/u;

export function wordGap(previous: string, next: string, beforePrevious = ""): string {
  if (previous === "" || next === "") return "";
  if (/\s$/u.test(previous) || /^\s/u.test(next)) return "";
  if (closesWithoutSpace.test(next) || opensWithoutSpace.test(previous)) return "";
  if (previous === ":" && /\d$/u.test(beforePrevious) && /^\d/u.test(next)) return "";
  return " ";
}

export interface SpacedWords {
  text: string;
  /** Offset of each word in `text`. */
  starts: number[];
  /** The gap written before each word ("" for the first). */
  gaps: string[];
}

export function spaceWords(words: readonly string[]): SpacedWords {
  let text = "";
  const starts: number[] = [];
  const gaps: string[] = [];
  words.forEach((word, index) => {
    const gap = index === 0 ? "" : wordGap(words[index - 1], word, index > 1 ? words[index - 2] : "");
    text += gap;
    gaps.push(gap);
    starts.push(text.length);
    text += word;
  });
  return { text, starts, gaps };
}
