// Which meetings the list's text query keeps: titles and speaker names as users type them
// and as other tools store them.
import { describe, expect, it } from "vitest";
import { passesQuery } from "../../src/meetings/list/MeetingsListModel";
import type { MeetingRow } from "../../src/meetings/types";

describe("the list's text query", () => {
  it.each<[string, string, string[], string, boolean]>([
    ["composed query, decomposed title", "Cafe\u0301 planning", [], "café", true],
    ["decomposed query, composed title", "Café planning", [], "cafe\u0301", true],
    ["case of a decomposed letter", "E\u0301COLE visit", [], "école", true],
    ["decomposed speaker name", "Weekly", ["Rene\u0301e"], "renée", true],
    ["no accent does not find the accent", "Café planning", [], "cafe", false],
    ["LIKE wildcards are text", "Budget 50%", [], "50%", true],
    ["LIKE wildcards match nothing else", "Budget 500", [], "5_0", false],
    ["quotes and backslash", 'The "Q3" \\ review', [], '"q3" \\', true],
    ["a trailing space is part of the query", "Weekly sync", [], "weekly ", true],
    ["spaces alone keep every meeting", "Weekly sync", [], "   ", true],
    ["empty keeps every meeting", "Weekly sync", [], "", true],
    ["a word that is not there", "Weekly sync", [], "budget", false],
    ["a dotted capital I by its plain letter", "İzmir office", [], "izmir", true],
    ["sharp s as double s", "Straße plan", [], "strasse", true],
    ["a sigma typed last inside a name", "Weekly", ["ΟΔΟΣΑΚΗΣ"], "ΟΔΟΣ", true],
  ])("%s", (_name, title, names, query, kept) => {
    expect(passesQuery({ title } as MeetingRow, query, names)).toBe(kept);
  });
});
