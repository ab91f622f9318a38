// Cuts that count UTF-16 units like the rest of the pages but never split a character
// made of a surrogate pair (a lone half would reach paths and stored texts as garbage).

/** At most `limit` UTF-16 units of `text`, ending on a code-point boundary. */
export function clipUnits(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  const splitsPair = limit > 0 && last >= 0xd800 && last <= 0xdbff;
  return text.slice(0, splitsPair ? limit - 1 : limit);
}

export const ERROR_TEXT_LIMIT = 2000;

/** A stored error text: longer ones become their first 1997 units and "...". */
export function clipErrorText(text: string): string {
  return text.length > ERROR_TEXT_LIMIT ? `${clipUnits(text, ERROR_TEXT_LIMIT - 3)}...` : text;
}
