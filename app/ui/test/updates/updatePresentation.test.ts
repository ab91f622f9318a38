// What the About page says and offers for each update state.
import { describe, expect, it } from "vitest";
import type { UpdateState } from "../../src/updates/UpdateController";
import { changelogUrl, errorDetail, updateButtons, updateStatusView } from "../../src/updates/UpdatePresentation";

describe("update presentation", () => {
  it.each<[UpdateState, string | null]>([
    [{ status: "idle" }, null],
    [{ status: "unavailable" }, "Updates are not set up for this build"],
    [{ status: "installing", version: "1.0" }, null],
    [{ status: "checking" }, "Checking for updates…"],
    [{ status: "current" }, "Tolvek is up to date."],
    [{ status: "error", message: "x" }, "Could not check for updates. Try again."],
    [{ status: "restart-required", version: "1.0", error: "x" }, "Restart Tolvek to finish the update"],
    [{ status: "available", version: "1.2.3", notes: "", blocked: false }, "Update available: 1.2.3"],
    [{ status: "downloading", version: "1.0", downloaded: 1_572_864 }, "Downloading update (1.5 MB)"],
    [{ status: "downloading", version: "1.0", downloaded: 0, total: 10_485_760 }, "Downloading update (0.0 of 10.0 MB)"],
  ])("%j says %j", (state, line) => expect(updateStatusView(state).line).toBe(line));

  it("shows an error message on one line, cut to 237 characters and an ellipsis", () => {
    const message = `${"word ".repeat(30)}\n\n${"x".repeat(150)}`;
    const detail = errorDetail(message);
    expect(detail).not.toMatch(/\s{2}|\n/);
    expect(detail).toHaveLength(238);
    expect(detail.endsWith("…")).toBe(true);
    expect(errorDetail("  short\n message ")).toBe("short message");
    expect(errorDetail("y".repeat(240))).toBe("y".repeat(240));
  });

  it.each([
    ["emoji", "🎉"],
    ["CJK outside the BMP", "𠀋"],
    ["a letter of the BMP", "é"],
  ])("cuts a message of %s by characters, never half of one", (_name, character) => {
    expect(errorDetail(character.repeat(240))).toBe(character.repeat(240));
    const detail = errorDetail(`the update could not be installed: writing ${character.repeat(300)}`);
    expect([...detail]).toHaveLength(238);
    expect(detail.endsWith(`${character}…`)).toBe(true);
    expect(detail).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
  });

  it("links the release notes by version and hints at the block", () => {
    const view = updateStatusView({ status: "available", version: "1.2.3", notes: "Fixes.", blocked: true });
    expect(view.readMore).toBe(changelogUrl("1.2.3"));
    expect(view.readMore?.endsWith("#v1-2-3")).toBe(true);
    expect(view.notes).toBe("Fixes.");
    expect(view.blockedHint).toBe("Finish recording or processing before installing.");
    expect(updateStatusView({ status: "available", version: "1", notes: "", blocked: false }).blockedHint).toBeNull();
  });

  it.each<[UpdateState, ReturnType<typeof updateButtons>]>([
    [{ status: "available", version: "1", notes: "", blocked: false }, { install: { shown: true, disabled: false }, restartNow: { shown: false }, checkNow: { shown: true, disabled: false } }],
    [{ status: "checking" }, { install: { shown: false, disabled: false }, restartNow: { shown: false }, checkNow: { shown: true, disabled: true } }],
    [{ status: "downloading", version: "1", downloaded: 0 }, { install: { shown: false, disabled: false }, restartNow: { shown: false }, checkNow: { shown: true, disabled: true } }],
    [{ status: "restart-required", version: "1", error: "" }, { install: { shown: false, disabled: false }, restartNow: { shown: true }, checkNow: { shown: true, disabled: false } }],
    // Nothing to retry: a build without an update key never checks.
    [{ status: "unavailable" }, { install: { shown: false, disabled: false }, restartNow: { shown: false }, checkNow: { shown: false, disabled: false } }],
  ])("buttons for %j", (state, buttons) => expect(updateButtons(state)).toEqual(buttons));
});
