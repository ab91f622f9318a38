import { describe, expect, it } from "vitest";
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
