import { afterEach, describe, expect, it, vi } from "vitest";
import { formatClockTime } from "../../src/ui/TimeFormat";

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

describe("day labels", () => {
  const zoneBefore = process.env.TZ;
  afterEach(() => {
    if (zoneBefore === undefined) delete process.env.TZ;
    else process.env.TZ = zoneBefore;
  });

  // Instants in UTC; the local times (from Python's zoneinfo) in the comments. Each zone
  // changes its offset, skips its midnight or a whole day, or sits far from UTC.
  it.each([
    // 29 December 2011 was Samoa's last day at -10; the next was 31 December at +14.
    ["Pacific/Apia", "2011-12-30T22:00:00Z", "2011-12-29T22:00:00Z", "Dec 29"], // 31st 12:00, 29th 12:00
    ["Pacific/Apia", "2011-12-30T22:00:00Z", "2011-12-30T10:30:00Z", "today"], // 31st 12:00, 31st 00:30
    ["Europe/Berlin", "2026-03-29T10:00:00Z", "2026-03-28T22:30:00Z", "yesterday"], // a 23-hour day
    ["Europe/Berlin", "2026-10-25T22:30:00Z", "2026-10-24T22:10:00Z", "today"], // 23:30 and 00:10 of a 25-hour day
    ["Europe/Berlin", "2026-10-25T23:10:00Z", "2026-10-25T00:30:00Z", "yesterday"], // 00:10, and the first 02:30
    ["America/Santiago", "2026-09-06T04:30:00Z", "2026-09-06T03:30:00Z", "yesterday"], // 01:30 of a day without 00:00, 23:30
    ["America/Santiago", "2026-09-07T03:30:00Z", "2026-09-06T04:05:00Z", "yesterday"],
    ["Asia/Beirut", "2026-03-28T22:30:00Z", "2026-03-28T21:30:00Z", "yesterday"], // 01:30, 23:30
    ["Australia/Lord_Howe", "2026-04-05T12:30:00Z", "2026-04-04T12:59:00Z", "yesterday"], // a day half an hour longer
    ["Pacific/Chatham", "2026-01-01T10:45:00Z", "2026-01-01T10:05:00Z", "yesterday"], // +13:45: 2 Jan 00:30, 1 Jan 23:50
    ["Pacific/Kiritimati", "2026-01-01T10:30:00Z", "2025-12-31T09:50:00Z", "Dec 31"], // +14
    ["America/St_Johns", "2026-03-09T02:29:00Z", "2026-03-08T03:31:00Z", "today"], // 23:59 and 00:01 of a 23-hour day
    ["Asia/Kathmandu", "2026-03-03T18:25:00Z", "2026-03-03T18:05:00Z", "yesterday"], // 00:10, 23:50
    ["Africa/Casablanca", "2026-02-19T00:30:00Z", "2026-02-18T23:30:00Z", "yesterday"], // at UTC in Ramadan
    ["UTC", "2026-03-04T00:00:00Z", "2026-03-02T23:59:59Z", "Mar 02"],
  ])("in %s at %s, %s is %j", async (zone, now, stored, expected) => {
    process.env.TZ = zone;
    vi.resetModules();
    const { dayLabel } = await import("../../src/ui/TimeFormat");
    expect(dayLabel(stored, new Date(now))).toBe(expected);
  });
});

// Tolvek runs for days from the tray; the machine's zone changes under it when a laptop
// travels. Every local time shown or written after the change is in the new zone, as
// Date's own local time is at once.
describe("a time zone that changes while the pages run", () => {
  const zoneBefore = process.env.TZ;
  afterEach(() => {
    vi.useRealTimers();
    if (zoneBefore === undefined) delete process.env.TZ;
    else process.env.TZ = zoneBefore;
  });

  it("shows times, dates and day labels in the new zone", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-07-01T22:30:00Z"));
    process.env.TZ = "Europe/Berlin";
    vi.resetModules();
    const { dayLabel, formatClockTime } = await import("../../src/ui/TimeFormat");
    const { localDate, localTime } = await import("../../src/exports/LocalTime");
    const { summaryDate } = await import("../../src/meetings/detail/MeetingRules");
    const stored = "2026-07-01T22:05:00Z";
    const shown = () => [
      formatClockTime(stored, "24h"),
      formatClockTime(stored, "12h", "en-US"),
      dayLabel(stored, new Date("2026-07-05T10:00:00Z")),
      localDate(stored),
      localTime(stored),
      summaryDate(stored),
    ];
    expect(shown()).toEqual(["00:05", "12:05 AM", "Jul 02", "2026-07-02", "00:05", "Jul 2"]);
    process.env.TZ = "America/New_York";
    vi.setSystemTime(new Date("2026-07-01T22:30:02Z"));
    expect(shown()).toEqual(["18:05", "6:05 PM", "Jul 01", "2026-07-01", "18:05", "Jul 1"]);
    // A zone with the same offsets all year gives the same times; back to the first zone.
    process.env.TZ = "Europe/Paris";
    vi.setSystemTime(new Date("2026-07-01T22:30:04Z"));
    expect(shown()).toEqual(["00:05", "12:05 AM", "Jul 02", "2026-07-02", "00:05", "Jul 2"]);
  });
});
