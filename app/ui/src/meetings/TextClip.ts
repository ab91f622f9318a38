// Cuts that count UTF-16 units like the rest of the pages, or UTF-8 bytes where a file or
// the file system counts, but never split a character: a lone half of a surrogate pair would
// reach paths and stored texts as garbage, and half a flag, an emoji sequence cut after its
// joiner or a letter without its accent shows as another character.

const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });

/** The longest start of `text` in whole graphemes whose `size` stays within `limit`. */
function clipGraphemes(text: string, limit: number, size: (grapheme: string) => number): string {
  let end = 0;
  let used = 0;
  // The segments are made as they are read, so a long text costs only its kept start.
  for (const { segment, index } of graphemes.segment(text)) {
    used += size(segment);
    if (used > limit) break;
    end = index + segment.length;
  }
  return text.slice(0, end);
}

/** At most `limit` UTF-16 units of `text`, ending between graphemes. */
export function clipUnits(text: string, limit: number): string {
  return text.length <= limit ? text : clipGraphemes(text, limit, (grapheme) => grapheme.length);
}

const encoder = new TextEncoder();

/** The length of `text` in UTF-8 bytes, as files and the file system count it. */
export const utf8Size = (text: string): number => encoder.encode(text).length;

/** The longest start of `text` in whole graphemes within `limit` UTF-8 bytes, trimmed. */
export function clipBytes(text: string, limit: number): string {
  return utf8Size(text) <= limit ? text : clipGraphemes(text, limit, utf8Size).trimEnd();
}

export const ERROR_TEXT_LIMIT = 2000;

/** A stored error text: longer ones become their first 1997 units and "...". */
export function clipErrorText(text: string): string {
  return text.length > ERROR_TEXT_LIMIT ? `${clipUnits(text, ERROR_TEXT_LIMIT - 3)}...` : text;
}
