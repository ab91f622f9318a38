// @vitest-environment jsdom
// The speaker directory and a speaker's page on a real library: importing names, editing
// details, merging into another speaker and splitting meetings off.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { AppShell } from "../../src/main/AppShell";
import { addMeeting, addSegment, addSpeaker, rows } from "../library/support/rows";
import { useLibrary } from "../library/support/library";
import { byLabel, byText, click, mount, press, type, waitFor } from "./shellHarness";

const library = useLibrary();

function seed() {
  const { raw } = library();
  const ana = addSpeaker(raw, "Ana Lima");
  const bruno = addSpeaker(raw, "Bruno");
  const budget = addMeeting(raw, { title: "Budget review", started_at: "2025-03-04T09:00:00.000Z" });
  const design = addMeeting(raw, { title: "Design sync", started_at: "2025-03-05T09:00:00.000Z" });
  const confirmed = { speaker_id: ana, assignment: "human_confirmed" };
  addSegment(raw, budget, "system", 5, 9, "The numbers look fine", confirmed);
  addSegment(raw, design, "system", 1, 4, "Shapes and colours", confirmed);
  return { ana, bruno, budget, design };
}

async function goToSpeakers() {
  await waitFor(() => document.querySelector(".app-content") && !document.querySelector(".loading-line"));
  await press("", { code: "Digit2", ctrlKey: true }, document);
  await waitFor(() => byText("Import names"));
}

async function openSpeaker(name: string) {
  await mount(<AppShell />);
  await goToSpeakers();
  await click(await waitFor(() => byLabel(`Open ${name}`)));
  await waitFor(() => byLabel(`Meetings for ${name}`));
}

const dialog = (label: string) => waitFor(() => document.querySelector<HTMLElement>(`[role="dialog"][aria-label="${label}"], [role="alertdialog"]`));
const option = (text: string) => waitFor(() => [...document.querySelectorAll<HTMLElement>('[role="option"]')].find((o) => o.textContent === text));

describe("import names", () => {
  it("skips comments, repeats and known names and says how many were new", async () => {
    const { host, raw } = library();
    addSpeaker(raw, "Ana Lima");
    const file = join(host.bases.document, "names.txt");
    writeFileSync(file, "# the team\r\nCarla Dias\n\ncarla dias\nana lima\n");
    // As the shell does, a picked file becomes readable.
    host.commands.set("dialog.open", async () => {
      host.checker.grantPath(file, false);
      return file;
    });
    await mount(<AppShell />);
    await goToSpeakers();
    await click(await waitFor(() => byText("Import names")));
    const ask = await dialog("Import names");
    expect(ask.textContent).toContain("Choose a plain text file with one name per line. Names already in the list are skipped.");
    await click(byText("Choose file", "button", ask));
    await waitFor(() => document.querySelector(".speakers-import-result")?.textContent === "Imported 1 speaker (1 already existed)");
    expect(rows(raw, "SELECT display_name FROM speakers WHERE is_me = 0 ORDER BY id")).toEqual([{ display_name: "Ana Lima" }, { display_name: "Carla Dias" }]);
    await waitFor(() => byLabel("Open Carla Dias"));
  });

  it("does nothing when the file choice is cancelled", async () => {
    const { host, raw } = library();
    host.commands.set("dialog.open", async () => null);
    await mount(<AppShell />);
    await goToSpeakers();
    await click(await waitFor(() => byText("Import names")));
    await click(byText("Choose file", "button", await dialog("Import names")));
    await waitFor(() => document.querySelector('[role="alertdialog"]') === null);
    expect(document.querySelector(".speakers-import-result, .speakers-page .ui-error-text")).toBeNull();
    expect(rows(raw, "SELECT id FROM speakers WHERE is_me = 0")).toEqual([]);
  });
});

describe("speaker page", () => {
  it("edits aliases and notes, dropping aliases that repeat the name", async () => {
    const { ana } = seed();
    const { raw } = library();
    await openSpeaker("Ana Lima");
    await click(byText("Edit details"));
    const form = await dialog("Edit speaker details");
    const [aliases, notes] = [...form.querySelectorAll("textarea")];
    expect(document.activeElement).toBe(aliases);
    await type(aliases, "Ana\n ana lima \nAnita");
    await type(notes, "Finance lead");
    await click(byText("Save", "button", form));
    await waitFor(() => document.querySelector('[aria-label="Edit speaker details"]') === null);
    expect(rows(raw, "SELECT aliases, notes FROM speakers WHERE id = ?", ana)).toEqual([{ aliases: '["Ana","Anita"]', notes: "Finance lead" }]);
  });

  it("merges into the chosen speaker and then shows that speaker", async () => {
    const { ana, bruno } = seed();
    const { raw } = library();
    await openSpeaker("Ana Lima");
    await click(byText("Merge into..."));
    const picker = await waitFor(() => document.querySelector<HTMLInputElement>('[role="combobox"]'));
    expect(document.activeElement).toBe(picker);
    // This speaker is not offered, and no speaker can be created here.
    await type(picker, "a");
    expect([...document.querySelectorAll('[role="option"]')].map((o) => o.textContent)).toEqual([]);
    await type(picker, "Bru");
    await press("Enter", {}, picker);
    const confirm = await waitFor(() => document.querySelector<HTMLElement>('[role="alertdialog"]'));
    expect(confirm.textContent).toContain("This speaker's segments, voiceprints and history will move to Bruno and this speaker will be removed.");
    await click(byText("Merge", "button", confirm));
    await waitFor(() => byLabel("Meetings for Bruno"));
    expect(rows(raw, "SELECT id FROM speakers WHERE id = ?", ana)).toEqual([]);
    expect(rows(raw, "SELECT DISTINCT speaker_id FROM segments WHERE track = 'system'")).toEqual([{ speaker_id: bruno }]);
    expect(rows(raw, "SELECT aliases FROM speakers WHERE id = ?", bruno)).toEqual([{ aliases: '["Ana Lima"]' }]);
  });

  it("keeps a refused merge's reason in the confirmation", async () => {
    const { bruno } = seed();
    const { raw } = library();
    await openSpeaker("Ana Lima");
    await click(byText("Merge into..."));
    const picker = await waitFor(() => document.querySelector<HTMLInputElement>('[role="combobox"]'));
    await type(picker, "Bruno");
    await click(await option("Bruno"));
    raw.prepare("DELETE FROM speakers WHERE id = ?").run(bruno);
    const confirm = await waitFor(() => document.querySelector<HTMLElement>('[role="alertdialog"]'));
    await click(byText("Merge", "button", confirm));
    await waitFor(() => confirm.querySelector(".ui-error-text")?.textContent === "Speaker no longer exists.");
    expect(byLabel("Meetings for Ana Lima")).not.toBeNull();
  });

  it("splits chosen meetings off to a new speaker", async () => {
    const { ana, budget, design } = seed();
    const { raw } = library();
    await openSpeaker("Ana Lima");
    await click(byText("Split..."));
    const form = await dialog("Split meetings");
    const boxes = [...form.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')];
    expect(boxes.map((box) => box.parentElement?.textContent)).toEqual(["Design sync", "Budget review"]);
    expect(document.activeElement).toBe(boxes[0]);
    const split = byText("Split", "button", form)!;
    expect(split.hasAttribute("disabled")).toBe(true);
    await click(boxes[1]);
    const picker = form.querySelector<HTMLInputElement>('[role="combobox"]')!;
    await type(picker, "Carla");
    expect([...form.querySelectorAll('[role="option"]')].map((o) => o.textContent)).toEqual(['Create "Carla"']);
    await press("Enter", {}, picker);
    await waitFor(() => form.querySelector(".speaker-split-target")?.textContent === "Move to new speaker: Carla");
    await click(split);
    const confirm = await waitFor(() => document.querySelector<HTMLElement>('[role="alertdialog"]'));
    expect(confirm.textContent).toContain("The selected meetings will move to the chosen speaker.");
    await click(byText("Split", "button", confirm));
    await waitFor(() => document.querySelector('[aria-label="Split meetings"]') === null);
    const owners = rows<{ meeting_id: number; name: string }>(
      raw,
      "SELECT s.meeting_id, sp.display_name AS name FROM segments s JOIN speakers sp ON sp.id = s.speaker_id ORDER BY s.meeting_id",
    );
    expect(owners).toEqual([
      { meeting_id: budget, name: "Carla" },
      { meeting_id: design, name: "Ana Lima" },
    ]);
    await waitFor(() => byLabel("Meetings for Ana Lima")?.querySelectorAll('[role="row"]').length === 1);
    expect(rows(raw, "SELECT id FROM speakers WHERE id = ?", ana)).toHaveLength(1);
  });
});
