// What a meeting's status tag says in the list, in full and in a narrow window.
import { describe, expect, it } from "vitest";
import { meetingStatus } from "../../src/meetings/list/MeetingStatus";

describe("meeting status tag", () => {
  it.each<[string, Parameters<typeof meetingStatus>, string, string | undefined]>([
    ["transcribing", [{ status: "processing" }, 0, { stage: "asr_system", fraction: 0.454 }], "Transcribing 45%", "45%"],
    ["separating", [{ status: "processing" }, 0, { stage: "diarize", fraction: 1 }], "Separating 100%", "100%"],
    ["processing without progress", [{ status: "processing" }, 0, null], "Transcribing 0%", "0%"],
    ["unassigned labels", [{ status: "ready" }, 3, null], "3 UNASSIGNED", "3"],
    ["ready", [{ status: "ready" }, 0, null], "READY", undefined],
    ["failed", [{ status: "error" }, 0, null], "FAILED", undefined],
  ])("%s: %j, narrow %j", (_, args, label, compact) => {
    const status = meetingStatus(...args);
    expect(status.label).toBe(label);
    expect(status.compactLabel).toBe(compact);
  });
});
