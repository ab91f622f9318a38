// The initials a speaker's badge shows, from names typed in any script.
import { describe, expect, it } from "vitest";
import { speakerInitials } from "../../src/transcript/SpeakerColors";

describe("speaker initials", () => {
  it.each([
    ["Ana Lima", "AL"],
    ["ana", "AN"],
    ["Me", "ME"],
    ["  ", "?"],
    ["🇩🇪 Team", "🇩🇪T"],
    ["👩‍👩‍👧 Family", "👩‍👩‍👧F"],
    ["Ana 👍🏽", "A👍🏽"],
    ["E\u0301mile Zola", "E\u0301Z"],
    ["𠀋𠀋好", "𠀋𠀋"],
    ["שרה כהן", "שכ"],
    ["İlker Öz", "İÖ"],
  ])("of %j are %j", (name, initials) => {
    expect(speakerInitials(name)).toBe(initials);
  });

  it("of an unassigned label are its number", () => {
    expect(speakerInitials("Speaker 3", "SPEAKER_03")).toBe("S03");
  });
});
