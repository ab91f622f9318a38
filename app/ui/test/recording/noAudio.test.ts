// Whether a stopped recording holds audio, judged from the counts the recorder sends with
// `stopped`: frames written decide before byte sizes, and no counts leave it to the files.
import { describe, expect, it } from "vitest";
import type { EngineEvent } from "../../src/engine/EngineEvent";
import { noAudioFromCounts } from "../../src/recording/NoAudio";

const stopped = (fields: Record<string, unknown>) => ({ event: "stopped", ...fields }) as EngineEvent;

describe("the recorder's counts", () => {
  it.each<[string, Record<string, unknown>, ReturnType<typeof noAudioFromCounts>]>([
    ["frames on one track are audio", { mic_frames_written: 0, system_frames_written: 480, mic_bytes: 0, system_bytes: 0 }, "audio"],
    ["headers without frames are no audio, with their sizes", { mic_frames_written: 0, system_frames_written: 0, mic_bytes: 86, system_bytes: 86 }, { micBytes: 86, systemBytes: 86 }],
    ["frames without sizes are no audio of size 0", { mic_frames_written: 0, system_frames_written: 0 }, { micBytes: 0, systemBytes: 0 }],
    ["sizes alone decide without frames", { mic_bytes: 0, system_bytes: 4096 }, "audio"],
    ["empty files alone are no audio", { mic_bytes: 0, system_bytes: 0 }, { micBytes: 0, systemBytes: 0 }],
    ["a negative size is shown as 0", { mic_frames_written: 0, system_frames_written: 0, mic_bytes: -1, system_bytes: 12 }, { micBytes: 0, systemBytes: 12 }],
    ["a count for one track only is no count", { mic_frames_written: 10, mic_bytes: 10 }, "unknown"],
    ["counts that are not numbers are no counts", { mic_frames_written: "10", system_frames_written: null }, "unknown"],
    ["no counts at all", {}, "unknown"],
  ])("%s", (_name, fields, expected) => expect(noAudioFromCounts(stopped(fields))).toEqual(expected));
});
