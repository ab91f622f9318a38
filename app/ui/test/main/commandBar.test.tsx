// @vitest-environment jsdom
// The command bar: what it lists for a query and in which order, and what choosing an item
// does in the main window.
import { describe, expect, it } from "vitest";
import { AppShell } from "../../src/main/AppShell";
import { barItems, barSections, rankItems, type BarSources } from "../../src/main/CommandBarItems";
import type { MeetingRow } from "../../src/meetings/types";
import { CommandRegistry } from "../../src/shortcuts/CommandRegistry";
import { addMeeting, addSegment, addSpeaker } from "../library/support/rows";
import { useLibrary } from "../library/support/library";
import { byLabel, click, mount, press, type, waitFor } from "../screens/shellHarness";

const meeting = (id: number, title: string, status = "ready") => ({ id, title, status }) as MeetingRow;

function sources(overrides: Partial<BarSources> = {}): BarSources {
  return {
    actions: [],
    bindings: new Map(),
    meetings: [meeting(1, "Budget review"), meeting(2, "Design sync", "processing"), meeting(3, "Abandoned", "discarded"), meeting(4, "Hiring loop", "error")],
    progress: { 2: { stage: "asr_system", fraction: 0.426 } },
    speakers: [{ id: 7, display_name: "Ana Lima", aliases: ["Annie"] }],
    settings: [
      { id: "keyboard", title: "Keyboard", pageId: "keyboard", elementId: "settings-keyboard" },
      { id: "dictionary", title: "Dictionary", pageId: "dictionary", elementId: "settings-dictionary" },
    ],
    ...overrides,
  };
}

const shown = (query: string, from = sources()) => rankItems(barItems(from, query), query).map((item) => item.id);

describe("command bar items", () => {
  it.each([
    ["", ["meeting:1", "meeting:2", "setting:keyboard", "setting:dictionary"]],
    ["a", ["speaker:7", "setting:keyboard", "setting:dictionary", "meeting:1"]],
    ["an", ["speaker:7", "search-transcripts"]],
    ["annie", ["speaker:7", "search-transcripts"]],
    ["ready", ["meeting:1", "search-transcripts"]],
  ])("for %j lists %j", (query, ids) => {
    expect(shown(query)).toEqual(ids);
  });

  // Titles and names stored decomposed (edited with the sqlite3 tool, imported from another
  // system) are found by the same text typed composed, and the other way round.
  it.each([
    ["café", ["meeting:5", "search-transcripts"]],
    ["CAFE\u0301", ["meeting:5", "search-transcripts"]],
    ["renée", ["speaker:8", "search-transcripts"]],
    ["ZOË", ["speaker:8", "search-transcripts"]],
  ])("for %j lists %j among decomposed names", (query, ids) => {
    const from = sources({
      meetings: [meeting(5, "Cafe\u0301 planning"), meeting(6, "Café planning", "discarded")],
      speakers: [{ id: 8, display_name: "Rene\u0301e", aliases: ["Zoe\u0308"] }],
    });
    expect(shown(query, from)).toEqual(ids);
  });

  it("describes meetings by their state and leaves discarded ones out", () => {
    const items = barItems(sources(), "x");
    const subtitles = Object.fromEntries(items.filter((item) => item.section === "meetings").map((item) => [item.title, item.subtitle]));
    expect(subtitles).toEqual({ "Budget review": "READY", "Design sync": "processing 43%", "Hiring loop": "error" });
  });

  it("keeps at most fifteen matches and the transcript search last", () => {
    const many = Array.from({ length: 20 }, (_, index) => meeting(index + 1, `Standup ${index + 1}`));
    const ids = shown("standup", sources({ meetings: many }));
    expect(ids).toHaveLength(16);
    expect(ids.at(-1)).toBe("search-transcripts");
    expect(rankItems(barItems(sources(), "ab"), "ab").at(-1)?.title).toBe("Search transcripts for 'ab'");
  });

  it("offers the available actions with a command-bar entry, meeting actions first", () => {
    const registry = new CommandRegistry();
    registry.register("navigation.speakers", { run: () => undefined });
    registry.register("meeting.copy-transcript", { run: () => undefined });
    registry.register("meeting.delete", { run: () => undefined, isAvailable: () => false });
    registry.register("meeting.segment-next", { run: () => undefined });
    const actions = registry.actions(["meeting", "global"]);
    const sections = barSections(rankItems(barItems(sources({ actions, meetings: [], settings: [] }), ""), ""));
    expect(sections.map((group) => [group.title, group.items.map((item) => item.title)])).toEqual([
      ["This meeting", ["Copy transcript"]],
      ["Go to", ["Speakers"]],
    ]);
  });
});

const library = useLibrary();

describe("command bar in the main window", () => {
  function seed() {
    const { raw } = library();
    const ana = addSpeaker(raw, "Ana Lima", { aliases: '["Annie"]' });
    const id = addMeeting(raw, { title: "Budget review" });
    addSegment(raw, id, "system", 5, 9, "The numbers look fine", { speaker_id: ana, assignment: "human_confirmed" });
    return { ana, id };
  }
  const bar = () => document.querySelector<HTMLElement>('[aria-label="Command bar"]');
  const options = () => [...document.querySelectorAll<HTMLElement>('[role="option"] .command-bar-title')].map((title) => title.textContent);

  it("opens over a meeting with its actions and runs the one chosen with the keyboard", async () => {
    seed();
    await mount(<AppShell />);
    await click(await waitFor(() => byLabel("Open Budget review")));
    await waitFor(() => byLabel("Transcript"));
    await press("", { code: "KeyK", ctrlKey: true }, document);
    const panel = await waitFor(bar);
    expect(panel.querySelector(".command-bar-context")?.textContent).toBe("Budget review");
    expect([...panel.querySelectorAll(".command-bar-section-title")].map((title) => title.textContent)).toContain("This meeting");
    const field = byLabel<HTMLInputElement>("Search commands") ?? panel.querySelector<HTMLInputElement>("input")!;
    expect(document.activeElement).toBe(field);
    await type(field, "annie");
    expect(options()).toEqual(["Ana Lima", "Search transcripts for 'annie'"]);
    await press("Enter", {}, field);
    await waitFor(() => byLabel("Meetings for Ana Lima"));
    expect(bar()).toBeNull();
  });

  it("opens from the sidebar without actions and searches transcripts from the meetings list", async () => {
    seed();
    await mount(<AppShell />);
    await click(await waitFor(() => document.querySelector(".sidebar-search")));
    const panel = await waitFor(bar);
    expect([...panel.querySelectorAll(".command-bar-section-title")].map((title) => title.textContent)).toEqual(["Meetings", "Settings"]);
    const field = panel.querySelector<HTMLInputElement>("input")!;
    await type(field, "numbers");
    expect(options().at(-1)).toBe("Search transcripts for 'numbers'");
    await press("ArrowUp", {}, field);
    await press("Enter", {}, field);
    await waitFor(() => byLabel<HTMLInputElement>("Search meetings")?.value === "numbers");
  });
});
