import { describe, expect, it } from "vitest";
import { rulerTicks } from "../../src/player/SpeakerLanes";
import { formatClockTime, formatDuration, timelineClock } from "../../src/ui/TimeFormat";

describe("clock times", () => {
  // Formatters are kept between calls: each format, locale and zone must keep its own.
  it("keeps every format, locale and time zone apart across repeated calls", () => {
    const instant = "2026-03-04T14:05:00Z";
    const cases: Array<[Parameters<typeof formatClockTime>[1], string | undefined, string, string]> = [
      ["24h", "en-US", "UTC", "14:05"],
      ["12h", "en-US", "UTC", "2:05 PM"],
      ["24h", "en-US", "Asia/Tokyo", "23:05"],
      ["12h", "en-US", "America/New_York", "9:05 AM"],
      ["24h", "de-DE", "UTC", "14:05"],
    ];
    for (let round = 0; round < 2; round++) {
      for (const [format, locale, zone, expected] of cases) {
        expect(formatClockTime(instant, format, locale, zone).replace(/\u202f/g, " ")).toBe(expected);
      }
    }
  });

  it("answers nothing for a time that does not read", () => {
    expect(formatClockTime("not a time", "24h", "en-US", "UTC")).toBe("");
  });
});

describe("one time form for a meeting", () => {
  // The list's length, the player's length, the transcript's stamps and the speaker map's
  // labels of one meeting: MM:SS below an hour, HH:MM:SS from an hour on, seconds rounded down.
  it.each([
    { name: "34.6 s", total: 34.6, times: [0, 12.9], length: "00:34", stamps: ["00:00", "00:12"], ruler: ["00:00", "00:34"] },
    { name: "59:59.9", total: 3599.9, times: [600], length: "59:59", stamps: ["10:00"], ruler: ["00:00", "10:00", "20:00", "30:00", "40:00", "50:00", "59:59"] },
    {
      name: "1:02:05",
      total: 3725,
      times: [0, 61.5, 3700],
      length: "01:02:05",
      stamps: ["00:00:00", "00:01:01", "01:01:40"],
      ruler: ["00:00:00", "00:10:00", "00:20:00", "00:30:00", "00:40:00", "00:50:00", "01:00:00", "01:02:05"],
    },
  ])("$name", ({ total, times, length, stamps, ruler }) => {
    expect(formatDuration(total)).toBe(length);
    expect(timelineClock(total, total)).toBe(length);
    expect(times.map((at) => timelineClock(at, total))).toEqual(stamps);
    expect(rulerTicks(total).flatMap((tick) => (tick.label === null ? [] : [tick.label]))).toEqual(ruler);
  });

  it("gives a time past an hour its hours even where no timeline is known", () => {
    expect(timelineClock(3700, 0)).toBe("01:01:40");
    expect(timelineClock(75, 0)).toBe("01:15");
  });
});
