// Moves of a keyboard cursor over an ordered list of ids; each returns the new id or null.
export type Id = number | string;

export const cursorFirst = <T extends Id>(ids: readonly T[] | null): T | null => ids?.[0] ?? null;

export const cursorLast = <T extends Id>(ids: readonly T[] | null): T | null =>
  ids && ids.length > 0 ? ids[ids.length - 1] : null;

export function cursorNext<T extends Id>(ids: readonly T[] | null, current: T | null): T | null {
  if (!ids) return null;
  const index = current === null ? -1 : ids.indexOf(current);
  if (index < 0) return cursorFirst(ids);
  return ids[Math.min(index + 1, ids.length - 1)];
}

export function cursorPrevious<T extends Id>(ids: readonly T[] | null, current: T | null): T | null {
  if (!ids) return null;
  const index = current === null ? -1 : ids.indexOf(current);
  if (index < 0) return cursorLast(ids);
  return ids[Math.max(index - 1, 0)];
}

/**
 * After the list changed: the same id when it is still there, else the nearest survivor
 * after its old position, else the nearest one before it.
 */
export function cursorReconcile<T extends Id>(ids: readonly T[], previous: readonly T[], current: T | null): T | null {
  if (current !== null && ids.includes(current)) return current;
  if (ids.length === 0) return null;
  if (current === null) return ids[0];
  const present = new Set(ids);
  const at = previous.indexOf(current);
  if (at >= 0) {
    for (let i = at + 1; i < previous.length; i++) if (present.has(previous[i])) return previous[i];
    for (let i = at - 1; i >= 0; i--) if (present.has(previous[i])) return previous[i];
  }
  return null;
}
