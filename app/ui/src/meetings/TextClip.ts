// Cuts that count UTF-16 units like the rest of the pages, or UTF-8 bytes where a file or
// the file system counts, but never split a character (a lone half of a surrogate pair would
// reach paths and stored texts as garbage).

/** At most `limit` UTF-16 units of `text`, ending on a code-point boundary. */
export function clipUnits(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  const splitsPair = limit > 0 && last >= 0xd800 && last <= 0xdbff;
  return text.slice(0, splitsPair ? limit - 1 : limit);
}

const encoder = new TextEncoder();

/** The length of `text` in UTF-8 bytes, as files and the file system count it. */
export const utf8Size = (text: string): number => encoder.encode(text).length;

/** The longest start of `text` in whole characters within `limit` UTF-8 bytes, trimmed. */
export function clipBytes(text: string, limit: number): string {
  if (utf8Size(text) <= limit) return text;
  let kept = "";
  let used = 0;
  for (const character of text) {
    used += utf8Size(character);
    if (used > limit) break;
    kept += character;
  }
  return kept.trimEnd();
}

export const ERROR_TEXT_LIMIT = 2000;

/** A stored error text: longer ones become their first 1997 units and "...". */
export function clipErrorText(text: string): string {
  return text.length > ERROR_TEXT_LIMIT ? `${clipUnits(text, ERROR_TEXT_LIMIT - 3)}...` : text;
}
