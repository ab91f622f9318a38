// Matching ignores letter case the same way everywhere: NFC, then full Unicode lower case
// of each code point on its own (no locale, no context).

export const codePoints = (text: string): string[] => Array.from(text);

export const foldCodePoint = (codePoint: string): string => codePoint.toLowerCase();

/** NFC, then full lower case. */
export const fold = (text: string): string => text.normalize("NFC").toLowerCase();

/**
 * The fold of "contains" searches (find in transcript, name and title filters): `fold` with
 * the case pairs whose full folding changes length or depends on context, so that
 * "istanbul" finds "İstanbul", "strasse" finds "Straße" and a final sigma is a sigma.
 */
export const searchFold = (text: string): string =>
  text.normalize("NFC").replace(/\u0130/gu, "I").toLowerCase().replace(/ß/gu, "ss").replace(/ς/gu, "σ");

/** The NFC text folded code point by code point. */
export function perCharacterFold(text: string): string {
  const nfc = text.normalize("NFC");
  // Lower-casing the whole text differs from doing it code point by code point only in
  // the context rule of the final sigma.
  return nfc.includes("\u03A3") ? codePoints(nfc).map(foldCodePoint).join("") : nfc.toLowerCase();
}

const wordCharacter = /^[\p{L}\p{M}\p{N}\p{Pc}]$/u;
export const isWordCharacter = (codePoint: string | undefined): boolean =>
  codePoint !== undefined && wordCharacter.test(codePoint);

const collator = new Intl.Collator();
export const collate = (a: string, b: string): number => collator.compare(a, b);

const graphemes = typeof Intl.Segmenter === "function" ? new Intl.Segmenter("und", { granularity: "grapheme" }) : null;

/** Extended grapheme clusters, or code points where no segmenter exists. */
export function graphemeCount(text: string): number {
  if (graphemes === null) return codePoints(text).length;
  let count = 0;
  for (const _ of graphemes.segment(text)) count++;
  return count;
}

/**
 * The code-point indices where the graphemes of `cps` start, and its length: a match that
 * begins or ends anywhere else would cut a flag, an emoji sequence or an accented letter.
 */
export function graphemeBoundaries(cps: readonly string[]): Set<number> {
  const boundaries = new Set<number>();
  if (graphemes === null) {
    for (let index = 0; index <= cps.length; index++) boundaries.add(index);
    return boundaries;
  }
  let index = 0;
  for (const { segment } of graphemes.segment(cps.join(""))) {
    boundaries.add(index);
    index += codePoints(segment).length;
  }
  boundaries.add(index);
  return boundaries;
}
