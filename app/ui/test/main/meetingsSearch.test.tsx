// @vitest-environment jsdom
// The meetings list's transcript search while the user keeps typing: searches wait for
// each other, and one that is superseded before its turn never reaches the database.
import { describe, expect, it } from "vitest";
import { AppShell } from "../../src/main/AppShell";
import { addMeeting, addSegment } from "../library/support/rows";
import { useLibrary } from "../library/support/library";
import { byLabel, mount, type, waitFor } from "../screens/shellHarness";

const library = useLibrary();
const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

describe("transcript search while typing", () => {
  // One character, however it is typed, filters titles and names only: no transcript section.
  it.each([
    ["a letter with a combining accent", "e\u0301", false],
    ["an emoji", "🎉", false],
    ["two letters", "bu", true],
    ["two composed letters typed decomposed", "e\u0301e\u0301", true],
  ])("%s (%j) searches transcripts: %s", async (_name, text, shown) => {
    const { raw } = library();
    addSegment(raw, addMeeting(raw, { title: "Budget review" }), "system", 5, 9, "The budget covers two contractors");
    await mount(<AppShell />);
    const field = await waitFor(() => byLabel<HTMLInputElement>("Search meetings"));
    await type(field, text);
    await pause(250);
    expect(byLabel("In transcripts") !== null).toBe(shown);
  });

  it("runs one search at a time and skips the ones typed over before their turn", async () => {
    const { raw, host } = library();
    const id = addMeeting(raw, { title: "Budget review" });
    addSegment(raw, id, "system", 5, 9, "The budget covers two contractors");
    // Every transcript query is held until the test lets it go, as a slow database would.
    const select = host.commands.get("sql.select")!;
    const searched: string[] = [];
    const held: Array<() => void> = [];
    host.commands.set("sql.select", async (call) => {
      const values = (call.args as { query: string; values?: unknown[] }).values ?? [];
      if (String((call.args as { query: string }).query).includes("segment_search MATCH")) {
        searched.push(String(values[0]));
        await new Promise<void>((release) => held.push(release));
      }
      return select(call);
    });
    await mount(<AppShell />);
    const field = await waitFor(() => byLabel<HTMLInputElement>("Search meetings"));
    // Each text stays long enough for its search to start.
    for (const text of ["bu", "bud", "budg", "budge", "budget"]) {
      await type(field, text);
      await pause(200);
    }
    // The first search is running; of the four typed over it, only the last one runs next.
    expect(new Set(searched)).toEqual(new Set(["bu*"]));
    while (held.length > 0 || new Set(searched).size < 2) {
      held.splice(0).forEach((release) => release());
      await pause(50);
    }
    await waitFor(() => document.querySelector(".transcript-hit"));
    expect(new Set(searched)).toEqual(new Set(["bu*", "budget*"]));
  });
});
