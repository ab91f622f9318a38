// @vitest-environment jsdom
// Opening a long meeting: its first segments are handed over and drawn before the whole,
// and reloads after a change replace the shown transcript only with the whole.
import { createRef, forwardRef, useImperativeHandle } from "react";
import { describe, expect, it } from "vitest";
import { FIRST_PART_ROWS, loadMeetingData, useMeetingData, type MeetingData } from "../../src/meetings/detail/useMeetingData";
import { addMeeting, addSegment, addSpeaker } from "../library/support/rows";
import { useLibrary } from "../library/support/library";
import { mount, waitFor } from "./shellHarness";
import { act } from "react";

const library = useLibrary();

/** A meeting of `count` system segments, every tenth by another speaker; the last one's
 * speaker says nothing before it. */
function seedMeeting(count: number) {
  const { raw } = library();
  const ana = addSpeaker(raw, "Ana Lima");
  const bo = addSpeaker(raw, "Bo Chen");
  const late = addSpeaker(raw, "Late Speaker");
  const meeting = addMeeting(raw, { title: "All-hands", duration_s: count * 3 });
  for (let i = 0; i < count; i++) {
    const speaker = i === count - 1 ? late : i % 10 === 9 ? bo : ana;
    addSegment(raw, meeting, "system", i * 3, i * 3 + 2.5, `sentence number ${i}`, {
      speaker_id: speaker,
      assignment: "human_confirmed",
      diar_label: `SPEAKER_${speaker}`,
    });
  }
  return meeting;
}

const names = (data: MeetingData) => data.detail.speakers.map((speaker) => speaker.display_name);

describe("loading a meeting in two parts", () => {
  it("hands over the first segments, with every speaker of the meeting, before the whole", async () => {
    const meeting = seedMeeting(FIRST_PART_ROWS + 40);
    const parts: MeetingData[] = [];
    const whole = await loadMeetingData(meeting, (part) => parts.push(part));
    expect(parts.map((part) => [part.complete, part.detail.segments.length])).toEqual([[false, FIRST_PART_ROWS]]);
    expect(parts[0].detail.segments[0].text).toBe("sentence number 0");
    expect(names(parts[0])).toEqual(["Ana Lima", "Bo Chen", "Late Speaker"]);
    expect([whole.complete, whole.detail.segments.length]).toEqual([true, FIRST_PART_ROWS + 40]);
    expect(names(whole)).toEqual(names(parts[0]));
  });

  it("hands over a meeting that fits in the first part once, whole", async () => {
    const meeting = seedMeeting(FIRST_PART_ROWS - 1);
    const parts: MeetingData[] = [];
    const whole = await loadMeetingData(meeting, (part) => parts.push(part));
    expect(parts).toEqual([]);
    expect([whole.complete, whole.detail.segments.length]).toEqual([true, FIRST_PART_ROWS - 1]);
  });
});

interface ProbeHandle {
  reload(): Promise<void>;
}

// Writes down what each render of the hook saw: the segment count, or 0 before data.
const Probe = forwardRef<ProbeHandle, { meetingId: number; firstPart: boolean; seen: Array<[boolean, number]> }>(
  function Probe({ meetingId, firstPart, seen }, ref) {
    const { data, reload } = useMeetingData(meetingId, 0, (message) => seen.push([false, -1]) && console.error(message), firstPart);
    useImperativeHandle(ref, () => ({ reload }), [reload]);
    if (data && seen.at(-1)?.join() !== [data.complete, data.detail.segments.length].join()) {
      seen.push([data.complete, data.detail.segments.length]);
    }
    return null;
  },
);

describe("the meeting view's data", () => {
  const count = FIRST_PART_ROWS + 40;

  it("renders the first part before the whole, and reloads straight to the whole", async () => {
    const meeting = seedMeeting(count);
    const seen: Array<[boolean, number]> = [];
    const probe = createRef<ProbeHandle>();
    await mount(<Probe ref={probe} meetingId={meeting} firstPart seen={seen} />);
    await waitFor(() => seen.at(-1)?.[0]);
    expect(seen).toEqual([
      [false, FIRST_PART_ROWS],
      [true, count],
    ]);
    await act(async () => probe.current!.reload());
    expect(seen).toEqual([
      [false, FIRST_PART_ROWS],
      [true, count],
    ]);
  });

  it("renders only the whole when asked to", async () => {
    const meeting = seedMeeting(count);
    const seen: Array<[boolean, number]> = [];
    await mount(<Probe meetingId={meeting} firstPart={false} seen={seen} />);
    await waitFor(() => seen.at(-1)?.[0]);
    expect(seen).toEqual([[true, count]]);
  });
});
