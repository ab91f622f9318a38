// @vitest-environment jsdom
// The player bar's time: the position and the length in one form, the long one for a
// meeting of an hour or more, as the speaker map's playhead shows the position.
import { createRef } from "react";
import { expect, it } from "vitest";
import type { PlaybackClient, PlaybackSnapshot } from "../../src/engine/PlaybackClient";
import { PlayerBar } from "../../src/player/PlayerBar";
import { byLabel, mount } from "../screens/shellHarness";

function snapshot(status: PlaybackSnapshot["status"], currentTimeS: number, durationS: number): PlaybackSnapshot {
  return { status, currentTimeS, durationS, rate: 1, muted: { mic: false, system: false }, message: "", preview: false };
}

const shown = (label: string) => byLabel(label)?.textContent?.replace(/\s+/g, " ").trim();

it.each<[name: string, player: PlaybackSnapshot, total: number, time: string]>([
  ["loading, length unknown", snapshot("loading", 0, 0), 0, "00:00 / 00:00"],
  ["a short meeting at its start", snapshot("paused", 0, 600), 600, "00:00 / 10:00"],
  ["a short meeting, fractions rounded down", snapshot("playing", 75.9, 599.99), 599.99, "01:15 / 09:59"],
  ["just under an hour", snapshot("paused", 3599.5, 3599.9), 3599.9, "59:59 / 59:59"],
  ["exactly an hour", snapshot("paused", 0, 3600), 3600, "00:00:00 / 01:00:00"],
  ["three hours, in the second", snapshot("playing", 3725.2, 10800), 10800, "01:02:05 / 03:00:00"],
  ["a long meeting whose audio is still loading", snapshot("loading", 0, 0), 5400, "00:00:00 / 00:00:00"],
  ["audio shorter than the meeting", snapshot("paused", 30, 3500), 3700, "00:00:30 / 00:58:20"],
])("shows the position and the length in one form, HH:MM:SS from an hour of meeting on: %s", async (_name, player, total, time) => {
  await mount(
    <PlayerBar
      snapshot={player}
      client={createRef<PlaybackClient>()}
      playbackBlocked={false}
      skipBackS={5}
      skipForwardS={5}
      speed={1}
      onSpeed={() => undefined}
      storedHeight={null}
      transcriptRef={createRef<HTMLElement>()}
      lanes={[]}
      total={total}
      jumpTarget={false}
      onJump={() => undefined}
      navigation={null}
      previousRef={createRef<HTMLButtonElement>()}
      nextRef={createRef<HTMLButtonElement>()}
      onError={() => undefined}
      meetingKey="1"
    />,
  );
  expect(shown("Playback time")).toBe(time);
  // The playhead over the speaker map reads the position the same way.
  expect(shown("Playback position")).toBe(time.split(" / ")[0]);
});
