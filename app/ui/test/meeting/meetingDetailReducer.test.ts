// The meeting screen's state as one table: (state, action) -> the fields that change.
import { describe, expect, it } from "vitest";
import {
  initialMeetingDetailState,
  reduceMeetingDetail,
  type MeetingDetailAction,
  type MeetingDetailState,
} from "../../src/meetings/detail/MeetingDetailReducer";

const state = (fields: Partial<MeetingDetailState> = {}): MeetingDetailState => ({ ...initialMeetingDetailState(null), ...fields });
const find = (open: boolean, query: string, index: number) => ({ find: { open, query, index } });

interface Row {
  name: string;
  from: MeetingDetailState;
  action: MeetingDetailAction;
  expect: Partial<MeetingDetailState>;
}

const rows: Row[] = [
  {
    name: "opening an overlay clears the last one's error",
    from: state({ overlayError: "Could not save.", overlay: { kind: "retry" } }),
    action: { type: "overlay_open", overlay: { kind: "delete" } },
    expect: { overlay: { kind: "delete" }, overlayError: null },
  },
  {
    name: "closing an overlay leaves the screen's messages alone",
    from: state({ overlay: { kind: "deleted" }, error: "Could not copy." }),
    action: { type: "overlay_close" },
    expect: { overlay: { kind: "none" }, error: "Could not copy." },
  },
  {
    name: "a save clears the messages but not the busy mark",
    from: state({ copied: true, error: "x", toast: "y", busy: true }),
    action: { type: "clear_messages" },
    expect: { copied: false, error: null, toast: null, busy: true },
  },
  { name: "typing in the find bar starts at the first match", from: state(find(true, "bud", 3)), action: { type: "find_query", query: "budg" }, expect: find(true, "budg", 0) },
  { name: "closing the find bar forgets the query", from: state(find(true, "budget", 2)), action: { type: "find_close" }, expect: find(false, "", 0) },
  { name: "opening the find bar keeps a query placed by a hit", from: state(find(false, "budget", -1)), action: { type: "find_open" }, expect: find(true, "budget", -1) },
  { name: "next from an unplaced match goes to the first", from: state(find(true, "a", -1)), action: { type: "find_step", direction: "next", count: 4 }, expect: find(true, "a", 0) },
  { name: "next from the last match wraps to the first", from: state(find(true, "a", 3)), action: { type: "find_step", direction: "next", count: 4 }, expect: find(true, "a", 0) },
  { name: "previous from the first match wraps to the last", from: state(find(true, "a", 0)), action: { type: "find_step", direction: "previous", count: 4 }, expect: find(true, "a", 3) },
  { name: "no matches: a step stays where it is", from: state(find(true, "zz", 0)), action: { type: "find_step", direction: "next", count: 0 }, expect: find(true, "zz", 0) },
  {
    name: "the cursor stays on its block when that block is still there",
    from: state({ cursorId: 7 }),
    action: { type: "blocks_changed", ids: [5, 7, 9], previous: [7, 9] },
    expect: { cursorId: 7 },
  },
  {
    name: "the cursor moves on to the next block that is left when its own goes",
    from: state({ cursorId: 7 }),
    action: { type: "blocks_changed", ids: [5, 9], previous: [5, 7, 9] },
    expect: { cursorId: 9 },
  },
  {
    name: "no blocks left: no cursor",
    from: state({ cursorId: 7 }),
    action: { type: "blocks_changed", ids: [], previous: [7] },
    expect: { cursorId: null },
  },
  {
    name: "a loaded meeting fills the title and an empty count",
    from: state({ title: "old", expected: "4" }),
    action: { type: "meeting_loaded", title: "Standup", expectedSpeakers: null },
    expect: { title: "Standup", expected: "" },
  },
  {
    name: "a loaded meeting's expected speakers show as typed text",
    from: state(),
    action: { type: "meeting_loaded", title: "Standup", expectedSpeakers: 3 },
    expect: { title: "Standup", expected: "3" },
  },
  { name: "restarting the audio bumps its key", from: state({ restartKey: 2 }), action: { type: "restart_audio" }, expect: { restartKey: 3 } },
];

describe("reduceMeetingDetail", () => {
  it.each(rows)("$name", ({ from, action, expect: fields }) => {
    const next = reduceMeetingDetail(from, action);
    expect(next).toEqual({ ...from, ...fields });
  });

  it("expands a run into a new set, leaving the old state as it was", () => {
    const from = state({ expandedRuns: new Set([4]) });
    const next = reduceMeetingDetail(from, { type: "expand_run", firstId: 9 });
    expect([...next.expandedRuns]).toEqual([4, 9]);
    expect([...from.expandedRuns]).toEqual([4]);
  });
});

describe("initialMeetingDetailState", () => {
  it("opens on a search hit with the find bar showing its query and no match placed yet", () => {
    expect(initialMeetingDetailState({ start: 12, segmentId: 3, query: "budget" }).find).toEqual({ open: true, query: "budget", index: -1 });
  });

  it("opens without a hit with the find bar closed", () => {
    expect(initialMeetingDetailState(undefined).find).toEqual({ open: false, query: "", index: 0 });
  });
});
