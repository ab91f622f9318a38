// Eight colour slots for the voices of a meeting (0 is always the user) and the initials
// their badges show.
import type { SegmentRow, SpeakerRow } from "../meetings/types";

type ColourSegment = Pick<SegmentRow, "id" | "start" | "track" | "speaker_id" | "diar_label">;

export interface ColorSlots {
  speakers: ReadonlyMap<number, number>;
  labels: ReadonlyMap<string, number>;
}

const nextSlot = (slot: number) => (slot === 7 ? 1 : slot + 1);

export function speakerColorSlots(
  segments: readonly ColourSegment[],
  directory: ReadonlyArray<Pick<SpeakerRow, "id" | "is_me">> = [],
): ColorSlots {
  const ordered = [...segments].sort((a, b) => a.start - b.start || a.id - b.id);
  const speakers = new Map<number, number>();
  const labels = new Map<string, number>();
  const used = new Set<number>();
  for (const segment of ordered) {
    if (segment.track !== "system" || segment.speaker_id === null || speakers.has(segment.speaker_id)) continue;
    const slot = (speakers.size % 7) + 1;
    speakers.set(segment.speaker_id, slot);
    used.add(slot);
  }
  let start = (speakers.size % 7) + 1;
  const take = (): number => {
    let slot = start;
    for (let step = 0; step < 7 && used.has(slot); step++) slot = nextSlot(slot);
    used.add(slot);
    start = nextSlot(start);
    return slot;
  };
  for (const segment of ordered) {
    if (segment.track !== "system" || segment.speaker_id !== null || segment.diar_label === null) continue;
    if (!labels.has(segment.diar_label)) labels.set(segment.diar_label, take());
  }
  for (const speaker of directory) {
    if (speaker.is_me === 1 || speakers.has(speaker.id)) continue;
    speakers.set(speaker.id, take());
  }
  return { speakers, labels };
}

export function colorSlotOf(segment: Pick<SegmentRow, "track" | "speaker_id" | "diar_label">, slots: ColorSlots): number {
  if (segment.track === "mic") return 0;
  if (segment.speaker_id === null) return slots.labels.get(segment.diar_label ?? "") ?? 1;
  return slots.speakers.get(segment.speaker_id) ?? 1;
}

const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });

// Whole characters: a flag, an emoji with its skin tone or a letter with its accent is one.
const characters = (word: string): string[] => Array.from(graphemes.segment(word), (piece) => piece.segment);

/** "S" and the label's number for an unassigned label; "ME"; else from the name's words. */
export function speakerInitials(name: string, unassignedLabel?: string | null): string {
  if (unassignedLabel !== undefined && unassignedLabel !== null) {
    const digits = /(\d+)$/.exec(unassignedLabel);
    return `S${digits ? digits[1] : "?"}`;
  }
  if (name === "Me") return "ME";
  const words = name.trim().split(/\s+/u).filter((word) => word !== "");
  if (words.length === 0) return "?";
  const initials = words.length > 1 ? words.map((word) => characters(word)[0]).join("") : characters(words[0]).slice(0, 2).join("");
  return initials.toUpperCase();
}
