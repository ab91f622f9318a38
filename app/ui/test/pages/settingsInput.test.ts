import { describe, expect, it } from "vitest";
import { parseDictionaryFile, serializeDictionary } from "../../src/dictionary/DictionaryFiles";
import { minDurationFromText, resolveExportFolder, retentionFromText, stopGraceFromText } from "../../src/settings/SettingsInput";

describe("settings fields", () => {
  it.each([
    ["500", 120],
    ["-3", 0],
    ["12.5", 12.5],
    ["", undefined],
    ["abc", undefined],
    ["Infinity", undefined],
  ])("stop grace %j saves %j", (text, saved) => expect(stopGraceFromText(text)).toBe(saved));

  it.each([
    ["", { save: true, retentionDays: null, clearField: false }],
    ["0", { save: true, retentionDays: null, clearField: true }],
    ["-4", { save: true, retentionDays: null, clearField: true }],
    ["30", { save: true, retentionDays: 30, clearField: false }],
    ["soon", { save: false }],
  ])("keep audio for %j", (text, result) => expect(retentionFromText(text)).toEqual(result));

  it("never saves a negative minimum duration", () => {
    expect([minDurationFromText("-30"), minDurationFromText("90"), minDurationFromText("x")]).toEqual([0, 90, undefined]);
  });

  it.each([
    ["~/Notes/Tolvek", { path: "/home/ada/Notes/Tolvek" }],
    ["  /srv/meetings  ", { path: "/srv/meetings" }],
    ["Notes", { error: "Enter an absolute folder path." }],
    ["~", { error: "Enter an absolute folder path." }],
    ["", { error: "Enter an absolute folder path." }],
  ])("export folder %j", (text, result) => expect(resolveExportFolder(text, "/home/ada/")).toEqual(result));

  it("reads back an exported dictionary after its line ends became CRLF", () => {
    const rules = [
      { source: "teh", replacement: "the" },
      { source: "Ärger", replacement: "Aerger" },
      { source: "cube ctl", replacement: "kubectl" },
    ];
    const crlf = serializeDictionary(rules).replace(/\n/g, "\r\n");
    expect(parseDictionaryFile(crlf)).toEqual(expect.arrayContaining(rules));
    expect(parseDictionaryFile(crlf)).toHaveLength(3);
    expect(serializeDictionary(parseDictionaryFile(crlf))).toBe(serializeDictionary(rules));
  });
});
