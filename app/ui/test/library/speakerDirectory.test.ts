// The speaker directory's operations and the speaker matching report.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  createSpeaker,
  deleteSpeaker,
  getSpeakerDetail,
  importSpeakerNames,
  listSpeakerDirectory,
  mergeSpeakers,
  parseAliases,
  splitSpeaker,
  updateSpeaker,
} from "../../src/speakers/SpeakerDirectory";
import {
  formatSpeakerMatchingReport,
  reportStamp,
  reportSummary,
  speakerMatchingReport,
  writeSpeakerMatchingReport,
} from "../../src/speakers/SpeakerMatchingReport";
import { rankSpeakerChoices } from "../../src/speakers/editor/SpeakerChoices";
import { filterSpeakers } from "../../src/speakers/list/SpeakersModel";
import type { DirectoryRow } from "../../src/speakers/SpeakerDirectory";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, addVoiceprint, rows, T0, unitVector } from "./support/rows";

const library = useLibrary();

describe("directory", () => {
  it("lists remote speakers with their counts and details", async () => {
    const { raw } = library();
    const dana = addSpeaker(raw, "Dana", { aliases: '["D"]', notes: "PM" });
    addSpeaker(raw, "Ann");
    const first = addMeeting(raw, { started_at: "2025-03-01T10:00:00.000Z" });
    const second = addMeeting(raw, { started_at: "2025-03-02T10:00:00.000Z", title: "Second" });
    const s1 = addSegment(raw, first, "system", 0, 5, "hi", { speaker_id: dana, assignment: "human_confirmed" });
    addSegment(raw, second, "system", 0, 5, "hi", { speaker_id: dana, assignment: "auto" });
    addSegment(raw, addMeeting(raw, { started_at: "2025-04-01T00:00:00.000Z" }), "system", 0, 5, "gone", { speaker_id: dana, deleted_at: T0 });
    addVoiceprint(raw, { vector: unitVector(0), speaker_id: dana, segment_id: s1, meeting_id: first });
    const event = raw.prepare("INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at) VALUES (?, ?, ?, ?, 'r', ?, ?, ?)");
    event.run(second, "SPEAKER_0", dana, 0.8, "auto", null, "2025-03-02T00:00:00.000Z");
    event.run(first, "SPEAKER_1", dana, 0.75, "auto", null, "2025-03-01T00:00:00.000Z");
    event.run(first, "SPEAKER_2", dana, 0.7, "correction", dana, T0);
    expect((await listSpeakerDirectory()).map((row) => [row.display_name, row.meeting_count, row.last_seen, row.trusted_voiceprint_count, row.auto_meeting_count, row.auto_assignment_count, row.correction_count])).toEqual([
      ["Ann", 0, null, 0, 0, 0, 0],
      ["Dana", 2, "2025-03-02T10:00:00.000Z", 1, 2, 2, 1],
    ]);
    const detail = await getSpeakerDetail(dana);
    expect(detail).toMatchObject({ aliases: ["D"], notes: "PM", auto_scores: [0.75, 0.8] });
    expect(detail.meetings.map((meeting) => meeting.title)).toEqual(["Second", "Weekly sync"]);
    await expect(getSpeakerDetail(1)).rejects.toThrow("Speaker no longer exists.");
    expect(() => parseAliases('{"a":1}')).toThrow("Speaker aliases are invalid.");
    expect(parseAliases(null)).toEqual([]);
  });

  it("adds speakers against names and aliases, and imports a list of names", async () => {
    const { raw } = library();
    addSpeaker(raw, "Dana", { aliases: '["Danielle"]' });
    await expect(createSpeaker({ displayName: " danielle ", aliases: [], notes: "" })).rejects.toThrow("A speaker named danielle already exists.");
    const id = await createSpeaker({ displayName: "Bo", aliases: [" bo ", "", "Bob", "BOB "], notes: "  " });
    expect(rows(raw, "SELECT aliases, notes, is_me FROM speakers WHERE id = ?", id)).toEqual([{ aliases: '["Bob"]', notes: null, is_me: 0 }]);
    const plain = await createSpeaker({ displayName: "Cy", aliases: ["cy"], notes: "" });
    expect(rows(raw, "SELECT aliases FROM speakers WHERE id = ?", plain)).toEqual([{ aliases: null }]);
    expect(await importSpeakerNames("# team\r\nEve\n\neve\nDANA\n")).toEqual({ imported: 1, existing: 1 });
    expect(rows(raw, "SELECT count(*) AS n FROM speakers WHERE display_name = 'Eve'")).toEqual([{ n: 1 }]);
  });

  // A name stored decomposed (a list made on another system, a row edited with the sqlite3
  // tool) is the same name typed composed, in any case, and the other way round.
  it.each([
    { stored: "Rene\u0301e", typed: "Renée" },
    { stored: "Renée", typed: "Rene\u0301e" },
    { stored: "Rene\u0301e", typed: "RENÉE" },
    { stored: "Zoe\u0308", typed: "zoë" },
  ])("takes $typed as the speaker $stored", async ({ stored, typed }) => {
    const { raw } = library();
    const id = addSpeaker(raw, stored);
    await expect(createSpeaker({ displayName: typed, aliases: [], notes: "" })).rejects.toThrow("already exists");
    expect(await importSpeakerNames(`${typed}\n${typed.normalize("NFD")}\n`)).toEqual({ imported: 0, existing: 1 });
    const other = await createSpeaker({ displayName: "Other", aliases: [typed, typed.normalize("NFD").toUpperCase()], notes: "" });
    expect(rows(raw, "SELECT aliases FROM speakers WHERE id = ?", other)).toEqual([{ aliases: JSON.stringify([typed]) }]);
    const speakers = [{ id, display_name: stored, is_me: 0 }];
    expect(rankSpeakerChoices(speakers, typed)).toEqual({ speakers: [speakers[0]], create: null });
    expect(rankSpeakerChoices(speakers, typed.slice(0, 3))).toMatchObject({ speakers: [speakers[0]] });
    expect(filterSpeakers([{ id, display_name: stored } as DirectoryRow], typed)).toHaveLength(1);
  });

  // Case pairs whose folding changes length find the name; only the same name is taken as it.
  it.each([
    { stored: "İlker Öz", typed: "ilker" },
    { stored: "Jürgen Strauß", typed: "STRAUSS" },
    { stored: "Νίκος Οδοσάκης", typed: "ΟΔΟΣ" },
  ])("finds the speaker $stored by $typed", ({ stored, typed }) => {
    const speakers = [{ id: 5, display_name: stored, is_me: 0 }];
    expect(rankSpeakerChoices(speakers, typed)).toEqual({ speakers: [speakers[0]], create: typed });
    expect(filterSpeakers([{ id: 5, display_name: stored } as DirectoryRow], typed)).toHaveLength(1);
  });

  it("renames and returns the meetings to export; the Me speaker refuses every change", async () => {
    const { raw } = library();
    const dana = addSpeaker(raw, "Dana");
    const other = addSpeaker(raw, "Other");
    const meeting = addMeeting(raw);
    addSegment(raw, meeting, "system", 0, 1, "x", { speaker_id: dana, deleted_at: T0 });
    expect(await updateSpeaker(dana, { displayName: "Dana", aliases: ["D"], notes: "" })).toEqual([]);
    expect(await updateSpeaker(dana, { displayName: "Other", aliases: [], notes: "" })).toEqual([meeting]);
    expect(rows(raw, "SELECT updated_at > ? AS touched FROM meetings WHERE id = ?", T0, meeting)).toEqual([{ touched: 1 }]);
    await expect(updateSpeaker(1, { displayName: "X", aliases: [], notes: "" })).rejects.toThrow("The Me speaker cannot be edited.");
    await expect(mergeSpeakers(1, other)).rejects.toThrow("The Me speaker cannot be merged.");
    await expect(mergeSpeakers(other, other)).rejects.toThrow("Choose two different speakers.");
    await expect(deleteSpeaker(1)).rejects.toThrow("The Me speaker cannot be deleted.");
    await expect(splitSpeaker(1, [meeting], other)).rejects.toThrow("The Me speaker cannot be split.");
    await expect(deleteSpeaker(dana)).rejects.toThrow("Merge this speaker before deleting because they have segments.");
  });

  it("merges one speaker into another: candidates, events, voiceprints and segments follow", async () => {
    const { raw } = library();
    const kept = addSpeaker(raw, "Kept", { aliases: '["K"]' });
    const removed = addSpeaker(raw, "Removed", { aliases: '["kept", "R"]' });
    const third = addSpeaker(raw, "Third");
    const meeting = addMeeting(raw);
    const mine = addSegment(raw, meeting, "system", 0, 5, "x", { speaker_id: removed, assignment: "human_confirmed" });
    const theirs = addSegment(raw, meeting, "system", 5, 9, "y", { speaker_id: kept, assignment: "human_confirmed" });
    addVoiceprint(raw, { vector: unitVector(0), speaker_id: kept, segment_id: mine, meeting_id: meeting, provenance: "auto_matched", is_negative: 1 });
    addVoiceprint(raw, { vector: unitVector(1), speaker_id: removed, segment_id: theirs, meeting_id: meeting });
    const candidate = raw.prepare("INSERT INTO label_candidates VALUES (?, ?, ?, ?, 0.7, 'r', 0, 'x')");
    candidate.run(meeting, "SPEAKER_0", 1, kept);
    candidate.run(meeting, "SPEAKER_0", 2, removed);
    candidate.run(meeting, "SPEAKER_1", 1, removed);
    raw.prepare("INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at) VALUES (?, 'SPEAKER_2', ?, 0.7, 'r', 'correction', ?, 'x')").run(meeting, third, removed);
    expect(await mergeSpeakers(kept, removed)).toEqual([meeting]);
    expect(rows(raw, "SELECT diar_label, speaker_id FROM label_candidates ORDER BY diar_label")).toEqual([
      { diar_label: "SPEAKER_0", speaker_id: kept },
      { diar_label: "SPEAKER_1", speaker_id: kept },
    ]);
    expect(rows(raw, "SELECT corrected_from FROM assignment_events")).toEqual([{ corrected_from: kept }]);
    expect(rows(raw, "SELECT speaker_id, is_negative FROM embeddings")).toEqual([{ speaker_id: kept, is_negative: 0 }]);
    expect(rows(raw, "SELECT DISTINCT speaker_id FROM segments")).toEqual([{ speaker_id: kept }]);
    expect(rows(raw, "SELECT aliases FROM speakers WHERE id = ?", kept)).toEqual([{ aliases: '["K","Removed","R"]' }]);
    expect(rows(raw, "SELECT count(*) AS n FROM speakers WHERE id = ?", removed)).toEqual([{ n: 0 }]);
  });

  it("splits chosen meetings off to another speaker, new or existing", async () => {
    const { raw } = library();
    const dana = addSpeaker(raw, "Dana");
    const [a, b] = [addMeeting(raw), addMeeting(raw)];
    const segA = addSegment(raw, a, "system", 0, 5, "x", { speaker_id: dana, assignment: "auto" });
    addSegment(raw, b, "system", 0, 5, "y", { speaker_id: dana, assignment: "human_confirmed" });
    addVoiceprint(raw, { vector: unitVector(0), speaker_id: dana, segment_id: segA, meeting_id: a, provenance: "auto_matched" });
    raw.prepare("INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, created_at) VALUES (?, 'SPEAKER_0', ?, 0.8, 'r', 'auto', 'x'), (?, 'SPEAKER_0', ?, 0.8, 'r', 'unassign', 'x')").run(a, dana, a, dana);
    raw.prepare("INSERT INTO label_candidates VALUES (?, 'SPEAKER_0', 1, ?, 0.7, 'r', 0, 'x')").run(a, dana);
    await expect(splitSpeaker(dana, [], { newName: "Eli" })).rejects.toThrow("Choose at least one meeting.");
    await expect(splitSpeaker(dana, [a], dana)).rejects.toThrow("Choose a different target speaker.");
    await expect(splitSpeaker(dana, [a], { newName: " " })).rejects.toThrow("Enter a speaker name.");
    await expect(splitSpeaker(dana, [addMeeting(raw)], { newName: "Eli" })).rejects.toThrow(
      "The selected meetings have no remote segments for this speaker.",
    );
    const result = await splitSpeaker(dana, [a, a], { newName: "Eli" });
    const eli = rows<{ id: number }>(raw, "SELECT id FROM speakers WHERE display_name = 'Eli'")[0].id;
    expect(result).toEqual({ speakerId: eli, meetingIds: [a] });
    expect(rows(raw, "SELECT speaker_id, assignment FROM segments WHERE meeting_id = ?", a)).toEqual([{ speaker_id: eli, assignment: "human_confirmed" }]);
    expect(rows(raw, "SELECT speaker_id, provenance FROM embeddings")).toEqual([{ speaker_id: eli, provenance: "human_confirmed" }]);
    expect(rows(raw, "SELECT kind, speaker_id FROM assignment_events ORDER BY kind")).toEqual([
      { kind: "auto", speaker_id: eli },
      { kind: "unassign", speaker_id: dana },
    ]);
    expect(rows(raw, "SELECT count(*) AS n FROM label_candidates")).toEqual([{ n: 0 }]);
  });

  it("deletes a speaker without segments, with its history", async () => {
    const { raw } = library();
    const gone = addSpeaker(raw, "Gone");
    const meeting = addMeeting(raw);
    addVoiceprint(raw, { vector: unitVector(0), speaker_id: gone });
    raw.prepare("INSERT INTO label_candidates VALUES (?, 'SPEAKER_0', 1, ?, 0.7, 'r', 0, 'x')").run(meeting, gone);
    await deleteSpeaker(gone);
    expect(rows(raw, "SELECT (SELECT count(*) FROM embeddings) + (SELECT count(*) FROM label_candidates) AS n")).toEqual([{ n: 0 }]);
    await expect(deleteSpeaker(gone)).rejects.toThrow("Speaker no longer exists.");
  });
});

describe("speaker matching report", () => {
  const voiceprint = (id: number, speaker: number, meeting: number, axis: number, name = `P${speaker}`) => ({
    id,
    speaker_id: speaker,
    meeting_id: meeting,
    vector: Float32Array.from(unitVector(axis, 0.1 * (id % 3))),
    display_name: name,
  });

  it("without trusted voiceprints reports nothing scored", () => {
    const report = speakerMatchingReport([]);
    expect(report.lomo).toHaveLength(20);
    expect(report.lomo.every((row) => row.correct + row.wrong + row.unassigned + row.gated === 0)).toBe(true);
    const text = formatSpeakerMatchingReport(report, "embed-1");
    expect(text).toContain("Same-speaker pairs across meetings: n/a\n");
    expect(text).toContain("| max | 0.55 | 0 | 0 | 0 | 0 |\n");
    expect(text.endsWith("| median_of_per_embedding_max | 0.75 | 0 | 0 | 0 |\n")).toBe(true);
    expect(reportSummary(report, "/r.md")).toBe(
      "Report written: 0 speakers, 0 voiceprints, no speaker has voiceprints in two meetings yet; split-half best rule max at 0.55. /r.md",
    );
  });

  it("scores leave-one-meeting-out and split-half groups, speakers as S1, S2", () => {
    const rows = [
      ...[1, 2, 3, 4].map((i) => voiceprint(i, 7, 100 + (i % 2), 0, "Zorro")),
      ...[5, 6, 7, 8].map((i) => voiceprint(i, 9, 200, 10, "Zorro")),
      voiceprint(9, 11, 300, 20),
    ];
    const report = speakerMatchingReport(rows);
    expect(report.speakers).toEqual([
      { label: "S1", count: 4, meetings: 2 },
      { label: "S2", count: 4, meetings: 1 },
      { label: "S3", count: 1, meetings: 1 },
    ]);
    expect(report.lomoUnscorableSpeakers).toBe(2);
    expect(report.lomo[0]).toMatchObject({ rule: "max", threshold: 0.55, correct: 2, wrong: 0, unassigned: 0, gated: 0 });
    expect([report.splitHalfGroups, report.splitHalfQueries]).toEqual([1, 2]);
    expect(report.splitHalf[0]).toMatchObject({ correct: 2, wrong: 0 });
    expect(report.duplicateDisplayNames).toBe(1);
    expect(report.sameSpeakerWithinMeeting?.n).toBe(8);
    expect(report.sameSpeaker?.n).toBe(4);
    expect(report.wrongSpeaker?.n).toBe(9);
    expect(formatSpeakerMatchingReport(report, "embed-1")).not.toContain("Zorro");
    expect(reportSummary(report, "/r.md")).toBe("Report written: 3 speakers, 9 voiceprints, LOMO best rule max at 0.55. /r.md");
    expect(reportStamp(new Date("2025-01-02T03:04:05.000Z"))).toBe("2025-01-02-0304");
  });

  it("writes the report into reports/ of the export directory and copies it", async () => {
    const { raw, host } = library();
    await expect(writeSpeakerMatchingReport()).rejects.toThrow("No embedding model is available for a report.");
    const dana = addSpeaker(raw, "Dana");
    const meeting = addMeeting(raw, { model_id_embedding: "embed-1" });
    const segment = addSegment(raw, meeting, "system", 0, 5, "x", { speaker_id: dana, assignment: "human_confirmed" });
    addVoiceprint(raw, { vector: unitVector(0), speaker_id: dana, segment_id: segment, meeting_id: meeting });
    const summary = await writeSpeakerMatchingReport();
    const path = summary.slice(summary.lastIndexOf(". ") + 2);
    expect(path.startsWith(join(host.bases.document, "Tolvek", "reports", "speaker-matching-"))).toBe(true);
    expect(existsSync(path)).toBe(true);
    expect(host.clipboard).toBe(readFileSync(path, "utf8"));
    expect(host.clipboard).toContain("| S1 | 1 | 1 |");
  });
});
