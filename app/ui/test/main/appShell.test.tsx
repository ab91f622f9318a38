// @vitest-environment jsdom
// The main window on a real library: the lists, opening a meeting, and edits made through
// the screens that land in the database.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { UpgradeState } from "../../src/db/UpgradeState";
import { AppShell } from "../../src/main/AppShell";
import { readLibraryLists } from "../../src/main/LibraryLists";
import { addMeeting, addSegment, addSpeaker, rows } from "../library/support/rows";
import { useLibrary } from "../library/support/library";
import { byLabel, click, mount as mountPage, press, type, waitFor } from "../screens/shellHarness";

// The fixtures' folders and summaries carry the local date of a morning in UTC; a zone far
// west of UTC (Etc/GMT+12, Pago Pago) shows the day before. The tests run in one zone that
// agrees, whatever the machine's.
vi.hoisted(() => {
  process.env.TZ = "Europe/Berlin";
});

const mount = () => mountPage(<AppShell />);

const library = useLibrary();

function seed() {
  const { raw } = library();
  const ana = addSpeaker(raw, "Ana Lima");
  const first = addMeeting(raw, { title: "Budget review", started_at: "2025-03-04T09:00:00.000Z", duration_s: 600 });
  addSegment(raw, first, "mic", 0, 4, "Shall we start with the budget?");
  const system = addSegment(raw, first, "system", 5, 9, "Yes the numbers look fine", { speaker_id: ana, assignment: "human_confirmed", diar_label: "SPEAKER_0" });
  addSegment(raw, first, "system", 10, 14, "I have one question", { diar_label: "SPEAKER_1" });
  const second = addMeeting(raw, { title: "Design <b>sync</b>", started_at: "2025-03-05T09:00:00.000Z", duration_s: 3700 });
  addSegment(raw, second, "mic", 0, 3, "Hello there");
  addMeeting(raw, { title: "Gone", status: "discarded", started_at: "2025-01-01T09:00:00.000Z" });
  return { ana, first, second, system };
}

describe("main window", () => {
  it("lists the meetings newest first, with counts, and shows titles as text", async () => {
    seed();
    await mount();
    const table = await waitFor(() => byLabel("Meetings"));
    const titles = [...table.querySelectorAll(".cell-title")].map((cell) => cell.textContent);
    expect(titles).toEqual(["Design <b>sync</b>", "Budget review"]);
    expect(table.querySelector("b")).toBeNull();
    expect(document.querySelector(".sidebar")?.textContent).toContain("Meetings2");
    expect(document.querySelector(".sidebar")?.textContent).toContain("Speakers1");
    expect(byLabel("ALL 2")?.getAttribute("aria-pressed")).toBe("true");
    expect(byLabel("UNASSIGNED 1")).not.toBeNull();
  });

  it("says that an empty library has no meetings yet, not that none were found", async () => {
    library();
    await mount();
    await waitFor(() => document.body.textContent?.includes("No meetings yet"));
    expect(document.body.textContent).not.toContain("No meetings found");
    expect(document.querySelector(".page-title-meta")?.textContent).toBe("0 meetings");
  });

  it("says one meeting and one speaker in the singular", async () => {
    const { raw } = library();
    const only = addMeeting(raw, { title: "Solo", started_at: "2025-03-04T09:00:00.000Z", duration_s: 60 });
    addSegment(raw, only, "mic", 0, 4, "Just me talking");
    await mount();
    await waitFor(() => document.querySelector(".page-title-meta")?.textContent === "1 meeting");
    await click(await waitFor(() => byLabel("Open Solo")));
    await waitFor(() => /· 1 speaker$/.test(document.querySelector(".meeting-summary")?.textContent ?? ""));
  });

  it("takes the lists asked before it was drawn for its first reload only, and ends up showing what the library holds", async () => {
    seed();
    const early = readLibraryLists();
    expect((await early.first).meetings.map((meeting) => meeting.title)).toEqual(["Design <b>sync</b>", "Budget review", "Gone"]);
    addMeeting(library().raw, { title: "Added since", started_at: "2025-03-06T09:00:00.000Z", duration_s: 60 });
    await mountPage(<AppShell firstLists={early} />);
    await waitFor(() => byLabel("Open Added since"));
    expect(document.querySelector(".sidebar")?.textContent).toContain("Meetings3");
  });

  it("draws a screenful of meeting rows first and the rest of the page a frame later, counting the whole page from the start", async () => {
    const { raw } = library();
    for (let i = 0; i < 150; i++) addMeeting(raw, { title: `Meeting ${i}`, started_at: new Date(Date.UTC(2025, 0, 1, 0, i)).toISOString() });
    // Every change of the row count, as it happens.
    const counts: number[] = [];
    const seen = new MutationObserver(() => {
      const rowsNow = document.querySelectorAll(".meetings-table .meeting-row").length;
      if (rowsNow !== counts.at(-1)) counts.push(rowsNow);
    });
    seen.observe(document.body, { childList: true, subtree: true });
    try {
      await mount();
      await waitFor(() => document.querySelectorAll(".meetings-table .meeting-row").length === 100);
    } finally {
      seen.disconnect();
    }
    expect(counts.filter((count) => count > 0)).toEqual([30, 100]);
    expect(document.body.textContent).toContain("Showing 100 of 150");
  });

  it("names the apps by their display names and keeps each app and speakers text in a box that cuts with an ellipsis and a tooltip", async () => {
    const { raw } = library();
    const names = ["Jonas Berg", "Kira Ivanova", "Liam O'Brien", "Maya Patel"];
    const speakers = names.map((name) => addSpeaker(raw, name));
    const apps = ["org.mozilla.firefox", "google-chrome", "us.zoom.Zoom", "com.example.Unknown"];
    apps.forEach((app, i) => {
      const id = addMeeting(raw, { title: `Call ${i}`, trigger_app: app, started_at: `2025-03-0${i + 1}T09:00:00.000Z`, duration_s: 60 });
      speakers.forEach((speaker, s) => addSegment(raw, id, "system", s, s + 1, "hello", { speaker_id: speaker, assignment: "human_confirmed" }));
    });
    await mount();
    const table = await waitFor(() => byLabel("Meetings"));
    const rowsShown = [...table.querySelectorAll(".meeting-row")].filter((row) => row.querySelector(".cell-app"));
    const cells = rowsShown.map((row) => {
      const app = row.querySelector(".cell-app")!;
      return [app.querySelector(".cell-text")?.textContent, app.getAttribute("title")];
    });
    expect(cells).toEqual([
      ["com.example.Unknown", "com.example.Unknown"],
      ["Zoom", "Zoom"],
      ["Chrome", "Chrome"],
      ["Firefox", "Firefox"],
    ]);
    const people = rowsShown[0].querySelector(".cell-speakers")!;
    expect(people.querySelector(".cell-text")?.textContent).toBe("Me, Jonas Berg, Kira Ivanova +2");
    expect(people.getAttribute("title")).toBe(["Me", ...names].join(", "));
  });

  it("opens a meeting, deletes and restores a block, and names an unknown speaker", async () => {
    const { first } = seed();
    const { raw } = library();
    await mount();
    await click(await waitFor(() => byLabel("Open Budget review")));
    const transcript = await waitFor(() => byLabel("Transcript"));
    const names = [...transcript.querySelectorAll(".speaker-chip")].map((chip) => chip.textContent);
    expect(names).toEqual(["Me", "Ana Lima", "SPEAKER_1"]);
    await waitFor(() => document.body.textContent?.includes("Audio is not available for this meeting."));
    expect(document.querySelector(".meeting-summary")?.textContent).toMatch(/^Mar 4 · .+ · 10:00 · Manual · 3 speakers$/);

    // Delete the remote block of SPEAKER_1, then restore it from the Deleted text dialog.
    await click(await waitFor(() => document.querySelector('[aria-label^="Delete block by SPEAKER_1"]')));
    await waitFor(() => rows(raw, "SELECT id FROM segments WHERE meeting_id = ? AND deleted_at IS NOT NULL", first).length === 1);
    await waitFor(() => document.querySelector('[aria-label^="Restore block by SPEAKER_1"]'));
    await click(byLabel("More meeting actions")!);
    await click(await waitFor(() => [...document.querySelectorAll('[role="menuitem"]')].find((item) => item.textContent === "Deleted text (1)")));
    await click(await waitFor(() => document.querySelector('[aria-label="Restore I have one question"]')));
    await waitFor(() => rows(raw, "SELECT id FROM segments WHERE meeting_id = ? AND deleted_at IS NOT NULL", first).length === 0);

    // Name SPEAKER_1 through the speaker editor, creating a new speaker.
    await click(await waitFor(() => byLabel("Edit speaker SPEAKER_1")));
    const search = await waitFor(() => document.querySelector<HTMLInputElement>('[aria-label="Search speakers"]'));
    await type(search, "Bruno");
    await click(await waitFor(() => [...document.querySelectorAll('[role="option"]')].find((option) => option.textContent?.includes("Bruno"))));
    await click(await waitFor(() => document.querySelector('[aria-label="Assign to Bruno"]')));
    await waitFor(
      () =>
        rows<{ display_name: string }>(raw, "SELECT sp.display_name FROM segments s JOIN speakers sp ON sp.id = s.speaker_id WHERE s.meeting_id = ? AND s.diar_label = 'SPEAKER_1'", first)[0]
          ?.display_name === "Bruno",
    );
    await waitFor(() => [...(byLabel("Transcript")?.querySelectorAll(".speaker-chip") ?? [])].some((chip) => chip.textContent === "Bruno"));
  });

  it("goes to the speaker directory and back with the keyboard", async () => {
    seed();
    await mount();
    await waitFor(() => byLabel("Meetings"));
    await press("", { code: "Digit2", ctrlKey: true }, document);
    const table = await waitFor(() => byLabel("Speakers"));
    expect(table.textContent).toContain("Ana Lima");
    expect(byLabel("Open Ana Lima")).not.toBeNull();
    await click(byLabel("Open Ana Lima")!);
    await waitFor(() => byLabel("Meetings for Ana Lima"));
    expect(byLabel("Open Budget review")).not.toBeNull();
  });

  // An UPDATE typed into the sqlite3 tool can leave bytes (X'…', CAST(… AS BLOB)) in a column
  // of text: the list, its search, the meeting and the speaker directory show the text they spell.
  it("shows as text the bytes that the sqlite3 tool left in columns of text", async () => {
    const { ana, first } = seed();
    execFileSync("sqlite3", [
      library().dbPath,
      `UPDATE meetings SET title = CAST('Budget bytes' AS BLOB), trigger_app = CAST('us.zoom.Zoom' AS BLOB) WHERE id = ${first};
       UPDATE speakers SET display_name = X'416e6120c3a9' WHERE id = ${ana};`,
    ]);
    await mount();
    const table = await waitFor(() => byLabel("Meetings"));
    expect([...table.querySelectorAll(".cell-title")].map((cell) => cell.textContent)).toEqual(["Design <b>sync</b>", "Budget bytes"]);
    expect(byLabel("Open Budget bytes")?.closest(".meeting-row")?.querySelector(".cell-app")?.getAttribute("title")).toBe("Zoom");
    await type(byLabel<HTMLInputElement>("Search meetings")!, "ana é");
    await waitFor(() => table.querySelectorAll(".cell-title").length === 1);
    await type(byLabel<HTMLInputElement>("Search meetings")!, "");
    await click(await waitFor(() => byLabel("Open Budget bytes")));
    await waitFor(() => document.querySelector(".meeting-summary"));
    await waitFor(() => document.body.textContent?.includes("Yes the numbers look fine"));
    await press("", { code: "Digit2", ctrlKey: true }, document);
    await waitFor(() => byLabel("Open Ana é"));
  });

  // A note whose transcript end marker was deleted by hand cannot be rewritten; the rename
  // itself has happened and is what both screens must show.
  const damagedNote = () => {
    const { raw } = library();
    const id = addMeeting(raw, { title: "Budget review", folder: "2025-03-04 - Budget review", started_at: "2025-03-04T09:00:00.000Z", duration_s: 600 });
    addSegment(raw, id, "mic", 0, 4, "Shall we start with the budget?");
    const folder = join(library().host.bases.document, "Tolvek", "2025-03-04 - Budget review");
    mkdirSync(folder, { recursive: true });
    const note = "---\ntitle: Budget review\n---\n<!-- tolvek:transcript:start -->\nmy own edits\n";
    writeFileSync(join(folder, "2025-03-04 - Budget review.md"), note);
    return { id, note };
  };
  const warning = "Renamed; the note could not be updated: Export transcript markers are missing or duplicated. Restore them, then retry.";
  const renamed = () => join(library().host.bases.document, "Tolvek", "2025-03-04 - Quarterly budget");

  it("keeps a rename from the list whose note could not be rewritten, shows the new title and warns", async () => {
    const { id, note } = damagedNote();
    await mount();
    await click(await waitFor(() => byLabel("Rename Budget review")));
    const field = await waitFor(() => document.querySelector<HTMLInputElement>(".rename-form input"));
    await type(field, "Quarterly budget");
    await click(await waitFor(() => [...document.querySelectorAll(".rename-form button")].find((button) => button.textContent === "Save")));
    await waitFor(() => document.querySelector(".rename-form") === null);
    const titles = await waitFor(() => {
      const shown = [...document.querySelectorAll(".cell-title")].map((cell) => cell.textContent);
      return shown.includes("Quarterly budget") && shown;
    });
    expect(titles).toEqual(["Quarterly budget"]);
    expect(rows(library().raw, "SELECT title, folder FROM meetings WHERE id = ?", id)).toEqual([{ title: "Quarterly budget", folder: "2025-03-04 - Quarterly budget" }]);
    expect(readFileSync(join(renamed(), "2025-03-04 - Quarterly budget.md"), "utf8")).toBe(note);
    const alert = document.querySelector(".operation-error");
    expect(alert?.textContent).toContain(warning);
    expect(alert?.textContent).not.toContain("Could not rename");
    expect([...alert!.querySelectorAll("button")].map((button) => button.textContent)).toEqual(["Retry exports"]);
  });

  it("keeps a rename from the meeting's title field whose note could not be rewritten and warns", async () => {
    const { id } = damagedNote();
    await mount();
    await click(await waitFor(() => byLabel("Open Budget review")));
    const field = await waitFor(() => document.querySelector<HTMLInputElement>("#meeting-title"));
    field.focus();
    await type(field, "Quarterly budget");
    await press("Enter", {}, field);
    await waitFor(() => document.body.textContent?.includes(warning));
    expect(document.body.textContent).not.toContain("Could not rename");
    expect(rows(library().raw, "SELECT title FROM meetings WHERE id = ?", id)).toEqual([{ title: "Quarterly budget" }]);
    expect(existsSync(renamed())).toBe(true);
    expect((await waitFor(() => document.querySelector<HTMLInputElement>("#meeting-title"))).value).toBe("Quarterly budget");
  });

  it("shows the library at once while stale notes are regenerated behind it, with a count", async () => {
    seed();
    let report: (state: UpgradeState) => void = () => undefined;
    let finish: () => void = () => undefined;
    const prepare = (r: (state: UpgradeState) => void) => {
      report = r;
      r({ kind: "working", step: "folders" });
      return new Promise<void>((resolve) => (finish = resolve));
    };
    await mountPage(<AppShell prepare={prepare} />);
    // The column of the list keeps the same parts while the notes are written and after:
    // a line coming and going above the rows would move them under the pointer.
    const column = () => [...document.querySelector(".app-main")!.children].map((part) => part.className);
    const before = column();
    const count = () => [...document.querySelectorAll("[role=status]")].find((status) => status.textContent?.startsWith("Regenerating notes"));
    await act(async () => report({ kind: "working", step: "exports", completed: 0, total: 190 }));
    const table = await waitFor(() => byLabel("Meetings"));
    expect([...table.querySelectorAll(".cell-title")].map((cell) => cell.textContent)).toEqual(["Design <b>sync</b>", "Budget review"]);
    expect(document.querySelector(".sidebar")?.textContent).toContain("Meetings2");
    await act(async () => report({ kind: "working", step: "exports", completed: 3, total: 190 }));
    expect(count()?.textContent).toBe("Regenerating notes: 3 of 190");
    expect(column()).toEqual(before);
    expect(count()?.closest(".sidebar-footer")).not.toBeNull();
    await act(async () => finish());
    await waitFor(() => count() === undefined);
    expect(column()).toEqual(before);
  });
});
