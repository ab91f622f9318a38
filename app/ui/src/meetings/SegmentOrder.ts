interface Ordered {
  id: number;
  start: number;
  split_from: number | null;
}

/**
 * Display order: the pieces of one cut segment stay together, in time order, where the
 * segment stood (grouped by origin, groups by their earliest start).
 */
export function orderSegments<T extends Ordered>(segments: readonly T[]): T[] {
  const groups = new Map<number, { start: number; id: number }>();
  for (const segment of segments) {
    const origin = segment.split_from ?? segment.id;
    const group = groups.get(origin) ?? { start: Number.POSITIVE_INFINITY, id: origin };
    group.start = Math.min(group.start, segment.start);
    group.id = Math.min(group.id, segment.id);
    groups.set(origin, group);
  }
  const groupOf = (segment: T) => groups.get(segment.split_from ?? segment.id)!;
  return [...segments].sort((a, b) => {
    const ga = groupOf(a);
    const gb = groupOf(b);
    return ga.start - gb.start || ga.id - gb.id || a.start - b.start || a.id - b.id;
  });
}
