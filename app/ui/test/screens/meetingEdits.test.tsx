// @vitest-environment jsdom
// Editing a meeting's words and speakers from its screen, on a real library: the selection
// toolbar's actions, the dictionary dialog, joining sentences and giving words to another
// speaker, with where the focus goes.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppShell, type ShellRuntime } from "../../src/main/AppShell";
import { MeetingDetailView } from "../../src/meetings/detail/MeetingDetailView";
import { addMeeting, addSegment, addSpeaker, rows } from "../library/support/rows";
import { useLibrary } from "../library/support/library";
import { quietSnapshot } from "../support/recordingSnapshot";
import { byLabel, byText, click, mount, press, selectWords, type, waitFor } from "./shellHarness";

const library = useLibrary();

function seed() {
  const { raw } = library();
  const ana = addSpeaker(raw, "Ana Lima");
  const meeting = addMeeting(raw, { title: "Budget review", duration_s: 600 });
  const confirmed = { speaker_id: ana, assignment: "human_confirmed", diar_label: "SPEAKER_0" };
  addSegment(raw, meeting, "mic", 0, 4, "Shall we start with the budget?");
  const first = addSegment(raw, meeting, "system", 5, 9, "The numbers look fine", confirmed);
  const second = addSegment(raw, meeting, "system", 9, 12, "apart from travel", confirmed);
  const unknown = addSegment(raw, meeting, "system", 20, 24, "I have one question", { diar_label: "SPEAKER_1" });
  return { ana, meeting, first, second, unknown };
}

async function openMeeting(runtime?: ShellRuntime) {
  await mount(<AppShell startRuntime={runtime ? async () => runtime : undefined} />);
  await click(await waitFor(() => byLabel("Open Budget review")));
  await waitFor(() => byLabel("Transcript")?.querySelector("[data-word-index]"));
}

const toolbarButton = (label: string) => byText(label, "button", byLabel("Selection actions")!);
async function tooltipOf(element: HTMLElement): Promise<string> {
  await act(async () => {
    element.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
  });
  const tip = document.getElementById(element.getAttribute("aria-describedby")?.split(" ").pop() ?? "")?.textContent ?? "";
  await act(async () => {
    element.dispatchEvent(new MouseEvent("mouseout", { bubbles: true }));
  });
  return tip;
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("selection toolbar", () => {
  it("offers the actions in order and says why the ones that cannot run are off", async () => {
    const { first, second } = seed();
    await openMeeting();
    await selectWords([first, 2], [second, 0]);
    const toolbar = await waitFor(() => byLabel("Selection actions"));
    const labels = [...toolbar.querySelectorAll("button")].map((button) => button.textContent);
    expect(labels).toEqual(["Reassign", "Join", "Correct", "Dictionary", "Delete"]);
    const states = Object.fromEntries(labels.map((label) => [label, toolbarButton(label!)!.getAttribute("aria-disabled") !== "true"]));
    expect(states).toEqual({ Reassign: true, Join: true, Correct: false, Dictionary: true, Delete: true });
    expect(await tooltipOf(toolbarButton("Correct")!)).toBe("Select words within one segment to correct.");
    expect(await tooltipOf(toolbarButton("Join")!)).toBe("Join the two selected sentences into one");
  });

  it("joins two confirmed sentences of one speaker into one", async () => {
    const { meeting, first, second } = seed();
    const { raw } = library();
    await openMeeting();
    await selectWords([first, 3], [second, 0]);
    await click(await waitFor(() => toolbarButton("Join")));
    await waitFor(() => rows(raw, "SELECT id FROM segments WHERE meeting_id = ? AND track = 'system' AND deleted_at IS NULL", meeting).length === 2);
    const [joined] = rows<{ text: string }>(raw, "SELECT text FROM segments WHERE id = ?", first);
    expect(joined.text).toBe("The numbers look fine apart from travel");
  });

  it("names the failure when the store refuses the join", async () => {
    const { first, second } = seed();
    const { raw } = library();
    await openMeeting();
    await selectWords([first, 3], [second, 0]);
    // Someone unconfirmed the second sentence after the screen loaded.
    raw.prepare("UPDATE segments SET assignment = 'auto' WHERE id = ?").run(second);
    await click(await waitFor(() => toolbarButton("Join")));
    const error = await waitFor(() => [...document.querySelectorAll(".ui-error-text")].find((e) => e.textContent?.startsWith("Could not join segments. ")));
    expect(error.textContent).toBe("Could not join segments. Choose two adjacent confirmed segments from the same speaker.");
  });
  it("goes away when the mouse is pressed outside it, not when one of its buttons is", async () => {
    const { first } = seed();
    await openMeeting();
    await selectWords([first, 1], [first, 2]);
    const toolbar = await waitFor(() => byLabel("Selection actions"));
    await act(async () => {
      toolbar.querySelector("button")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(byLabel("Selection actions")).not.toBeNull();
    await act(async () => {
      document.querySelector(".meeting-summary")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(byLabel("Selection actions")).toBeNull();
  });

  it("goes away when the selection collapses", async () => {
    const { first } = seed();
    await openMeeting();
    await selectWords([first, 1], [first, 2]);
    await waitFor(() => byLabel("Selection actions"));
    await act(async () => {
      document.getSelection()!.collapseToEnd();
      document.dispatchEvent(new Event("selectionchange"));
    });
    expect(byLabel("Selection actions")).toBeNull();
  });

  it("selects from a clicked word to a shift-clicked one, with single spaces between the words", async () => {
    const { first } = seed();
    await openMeeting();
    const wordOf = (index: number) => document.querySelector(`[data-segment-id="${first}"] [data-word-index="${index}"]`)!;
    await act(async () => {
      wordOf(3).dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    expect(byLabel("Selection actions")).toBeNull();
    await act(async () => {
      wordOf(1).dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: true }));
    });
    await click(await waitFor(() => toolbarButton("Correct")));
    const heading = await waitFor(() => document.querySelector('[aria-label="Correct transcript text"] h2'));
    expect(heading.textContent).toBe('Correct "numbers look fine"');
  });
});

describe("dictionary dialog", () => {
  it("adds a rule from the selected words, replays it and counts the replacements", async () => {
    const { first } = seed();
    const { raw } = library();
    await openMeeting();
    await selectWords([first, 1], [first, 1]);
    await click(await waitFor(() => toolbarButton("Dictionary")));
    const dialog = await waitFor(() => document.querySelector<HTMLElement>(".dictionary-dialog"));
    expect(dialog.querySelector("h2")?.textContent).toBe("Add dictionary rule");
    expect(byLabel("Selection actions")).toBeNull();
    const [heard, should] = [...dialog.querySelectorAll("input")];
    expect(heard.value).toBe("numbers");
    await type(should, "figures");
    await click(byText("Save rule", "button", dialog));
    await waitFor(() => document.querySelector(".meeting-toast")?.textContent === "1 replacements applied");
    expect(document.querySelector(".dictionary-dialog")).toBeNull();
    expect(rows<{ text: string }>(raw, "SELECT text FROM segments WHERE id = ?", first)[0].text).toBe("The figures look fine");
    expect(rows(raw, "SELECT source FROM dictionary_rules")).toEqual([{ source: "numbers" }]);
  });

  it("shows a rule's own refusal as it is and keeps the dialog open", async () => {
    const { first } = seed();
    const { raw } = library();
    raw.prepare("INSERT INTO dictionary_rules (source, replacement, normalized_source, created_at, updated_at) VALUES ('Numbers', 'Figures', 'numbers', 'x', 'x')").run();
    await openMeeting();
    await selectWords([first, 1], [first, 1]);
    await click(await waitFor(() => toolbarButton("Dictionary")));
    const dialog = await waitFor(() => document.querySelector<HTMLElement>(".dictionary-dialog"));
    await type(dialog.querySelectorAll("input")[1], "totals");
    await click(byText("Save rule", "button", dialog));
    await waitFor(() => dialog.querySelector(".ui-error-text")?.textContent === "Dictionary sources must be unique.");
    expect(rows(raw, "SELECT id FROM dictionary_rules")).toHaveLength(1);
  });
});

describe("speaker editor", () => {
  it("gives selected words their own segment for another speaker", async () => {
    const { meeting, first } = seed();
    const { raw } = library();
    await openMeeting();
    await selectWords([first, 2], [first, 3]);
    await click(await waitFor(() => toolbarButton("Reassign")));
    const heading = await waitFor(() => document.querySelector(".speaker-editor h2"));
    expect(heading.textContent).toBe('Assign "look fine"from Ana Lima');
    expect(document.activeElement).toBe(byLabel("Search speakers", document.querySelector(".speaker-editor")!));
    await type(document.activeElement as HTMLInputElement, "Bruno");
    await click(await waitFor(() => [...document.querySelectorAll('[role="option"]')].find((option) => option.textContent?.includes("Bruno"))));
    await click(await waitFor(() => byLabel("Assign to Bruno")));
    await waitFor(() => document.querySelector(".speaker-editor") === null);
    const pieces = rows<{ text: string; name: string }>(
      raw,
      "SELECT s.text, sp.display_name AS name FROM segments s JOIN speakers sp ON sp.id = s.speaker_id WHERE s.meeting_id = ? AND s.track = 'system' AND s.deleted_at IS NULL ORDER BY s.start",
      meeting,
    );
    expect(pieces).toEqual([
      { text: "The numbers", name: "Ana Lima" },
      { text: "look fine", name: "Bruno" },
      { text: "apart from travel", name: "Ana Lima" },
    ]);
  });

  it("reassigns all of a speaker's segments in the meeting under the label scope", async () => {
    const { meeting, ana } = seed();
    const { raw } = library();
    const bruno = addSpeaker(raw, "Bruno");
    await openMeeting();
    await click(await waitFor(() => byLabel("Edit speaker Ana Lima")));
    await click(await waitFor(() => [...document.querySelectorAll(".speaker-editor button")].find((b) => b.textContent === "All of Ana Lima's here (2)")));
    await type(byLabel<HTMLInputElement>("Search speakers")!, "Bru");
    await press("Enter");
    await click(byLabel("Reassign"));
    await waitFor(() => rows(raw, "SELECT id FROM segments WHERE meeting_id = ? AND speaker_id = ?", meeting, bruno).length === 2);
    expect(rows(raw, "SELECT id FROM segments WHERE speaker_id = ?", ana)).toEqual([]);
  });

  it("opens with R for the cursor block's remote speaker and gives the focus back to its chip", async () => {
    const { first } = seed();
    await openMeeting();
    const block = document.querySelector<HTMLElement>(`[data-segment-id="${first}"]`)!.closest<HTMLElement>("[data-block-id]")!;
    await act(async () => block.focus());
    await press("r", { code: "KeyR" }, block);
    const heading = await waitFor(() => document.querySelector(".speaker-editor h2"));
    expect(heading.textContent).toBe("Reassign 00:00:05 · Ana Lima · confirmed");
    await press("Escape", { code: "Escape" }, document.activeElement!);
    await waitFor(() => document.querySelector(".speaker-editor") === null);
    expect(document.activeElement).toBe(block.querySelector(".speaker-chip"));
  });

  it("takes the first focus in its search field although the panel is placed after opening", async () => {
    seed();
    // Like the web view, refuse focus to anything that is not visible.
    const focus = HTMLElement.prototype.focus;
    const hidden = (element: HTMLElement) => {
      for (let node: HTMLElement | null = element; node; node = node.parentElement) {
        if (node.style.visibility === "hidden") return true;
      }
      return false;
    };
    vi.spyOn(HTMLElement.prototype, "focus").mockImplementation(function (this: HTMLElement, options?: FocusOptions) {
      if (!hidden(this)) focus.call(this, options);
    });
    await openMeeting();
    const chip = await waitFor(() => byLabel("Edit speaker SPEAKER_1"));
    chip.focus();
    await click(chip);
    const editor = await waitFor(() => document.querySelector<HTMLElement>(".speaker-editor"));
    await act(async () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
    expect(byText("Listen", "button", editor)).toBeDefined();
    expect(document.activeElement).toBe(byLabel("Search speakers", editor));

    await click(byText("Cancel", "button", editor));
    await waitFor(() => document.querySelector(".speaker-editor") === null);
    expect(document.activeElement).toBe(byLabel("Edit speaker SPEAKER_1"));
  });
});

/** A runtime in the given phase whose voiceprint job is the test's. */
function runtimeWith(phase: string, computeVoiceprints: ShellRuntime["computeVoiceprints"]): ShellRuntime {
  const snapshot = quietSnapshot(phase);
  return {
    snapshot: () => snapshot,
    subscribe: () => () => undefined,
    userStart: async () => undefined,
    retryTranscription: async () => undefined,
    deleteMeeting: async () => undefined,
    computeVoiceprints,
  };
}

describe("voiceprints on opening a meeting", () => {
  const toast = () => document.querySelector(".meeting-toast")?.textContent;

  it("computes them once for a meeting that has none and tells what was stored", async () => {
    const { meeting } = seed();
    const compute = vi.fn(async () => ({ embeddedSegments: 3, skippedSegments: 1, unembeddedSegments: 0 }));
    await openMeeting(runtimeWith("idle", compute));
    await waitFor(() => toast() === "Stored 3 voiceprints, skipped 1");
    expect(compute.mock.calls).toEqual([[meeting]]);
  });

  it("names a failed computation and leaves the meeting usable", async () => {
    seed();
    await openMeeting(runtimeWith("idle", async () => Promise.reject(new Error("Models are missing."))));
    await waitFor(() => [...document.querySelectorAll(".ui-error-text")].find((e) => e.textContent === "Could not compute voiceprints. Models are missing."));
    expect(document.querySelector<HTMLInputElement>(".meeting-title-row input")?.disabled).toBe(false);
  });

  it("waits while a recording runs", async () => {
    seed();
    const compute = vi.fn(async () => ({ embeddedSegments: 1, skippedSegments: 0, unembeddedSegments: 0 }));
    await openMeeting(runtimeWith("recording", compute));
    // The transcript is drawn from the loaded data, after which the view has decided.
    await waitFor(() => byLabel("Transcript"));
    expect(compute).not.toHaveBeenCalled();
  });
});

describe("accepting a suggested speaker", () => {
  it.each<[string, { autoMeetings: number[]; suggestedMeetings: number[] } | Error, string]>([
    ["recognised elsewhere", { autoMeetings: [7, 8], suggestedMeetings: [9] }, "Also recognised Ana Lima in 2 earlier meetings"],
    ["suggested elsewhere", { autoMeetings: [], suggestedMeetings: [9] }, "Suggested Ana Lima in 1 earlier meeting"],
    ["nothing elsewhere", { autoMeetings: [], suggestedMeetings: [] }, ""],
    ["matching elsewhere failed", new Error("no voiceprints"), ""],
  ])("confirms the label, then tells what happened in other meetings: %s", async (_case, elsewhere, shown) => {
    const { meeting, ana, unknown } = seed();
    const { raw } = library();
    raw
      .prepare("INSERT INTO label_candidates (meeting_id, diar_label, rank, speaker_id, score, rule, created_at) VALUES (?, 'SPEAKER_1', 1, ?, 0.81, 'median', 'x')")
      .run(meeting, ana);
    const confirmed = vi.fn(async () => {
      if (elsewhere instanceof Error) throw elsewhere;
      return elsewhere;
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await mount(
      <MeetingDetailView
        meetingId={meeting}
        dataRevision={0}
        runtimeIdle
        playbackBlocked={false}
        processing={{ active: false, queued: false, progress: null }}
        onBack={() => undefined}
        onChanged={() => undefined}
        onRetryTranscription={async () => undefined}
        onDeleteMeeting={async () => undefined}
        onSpeakerConfirmed={confirmed}
      />,
    );
    await click(await waitFor(() => byText("Accept")));
    await waitFor(() => confirmed.mock.calls.length === 1);
    expect(confirmed.mock.calls[0]).toEqual([meeting, ana]);
    expect(rows(raw, "SELECT speaker_id, assignment FROM segments WHERE id = ?", unknown)).toEqual([{ speaker_id: ana, assignment: "human_confirmed" }]);
    // The answer from the other meetings has been taken when it shows, or when it was logged.
    await waitFor(() => (elsewhere instanceof Error ? warn.mock.calls.length > 0 : shown === "" || document.querySelector(".meeting-toast")?.textContent === shown));
    expect(document.querySelector(".meeting-toast")?.textContent).toBe(shown);
    expect(warn.mock.calls.map((call) => call[0])).toEqual(elsewhere instanceof Error ? ["Retroactive speaker matching failed"] : []);
  });
});
