// The "last seen" time of an application, stored in UTC, read in the user's time zone.
import { afterEach, describe, expect, it, vi } from "vitest";

const zoneBefore = process.env.TZ;

afterEach(() => {
  if (zoneBefore === undefined) delete process.env.TZ;
  else process.env.TZ = zoneBefore;
});

describe("lastSeenText", () => {
  it.each([
    // Zones a quarter or half hour off the hour, where the local date differs from UTC's.
    ["Asia/Kathmandu", "2026-01-01T20:00:00.000Z", " · last seen 2026-01-02 01:45"],
    ["Asia/Kathmandu", "2026-01-02T17:59:00.000Z", " · last seen 2026-01-02 23:44"],
    ["Pacific/Chatham", "2026-01-01T11:00:00.000Z", " · last seen 2026-01-02 00:45"],
    ["America/St_Johns", "2026-01-02T02:00:00.000Z", " · last seen 2026-01-01 22:30"],
    // Either side of the spring change in Berlin (02:00 becomes 03:00 on 29 March).
    ["Europe/Berlin", "2026-03-29T00:59:00.000Z", " · last seen 2026-03-29 01:59"],
    ["Europe/Berlin", "2026-03-29T01:00:00.000Z", " · last seen 2026-03-29 03:00"],
  ])("in %s shows %s as %j", async (zone, stored, expected) => {
    process.env.TZ = zone;
    vi.resetModules();
    const { lastSeenText } = await import("./ExcludedAppsPage");
    expect(lastSeenText(stored, "24h")).toBe(expected);
  });
});
