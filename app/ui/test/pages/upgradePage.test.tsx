// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { upgradeBar } from "../../src/upgrade/UpgradeProgress";
import { UpgradePage } from "../../src/upgrade/UpgradePage";
import { byText, click, pageHarness, waitForEmit, type PageHarness } from "./support";

let page: PageHarness;
afterEach(() => page.dispose());

async function open(requestId = "r-1") {
  page = pageHarness("upgrade");
  await page.render(<UpgradePage search={`?requestId=${encodeURIComponent(requestId)}`} />);
  await waitForEmit(page, "tolvek:upgrade-request");
}

describe("upgrade window", () => {
  it("asks for its state, ignores another request's, and reports painted once", async () => {
    await open();
    expect(page.payloadsOf("tolvek:upgrade-request")).toEqual([{ requestId: "r-1" }]);
    await page.send("tolvek:upgrade-state", { requestId: "old", state: { kind: "working", step: "database" } });
    expect(page.element.querySelector(".upgrade-window")).toBeNull();
    await page.send("tolvek:upgrade-state", { requestId: "r-1", state: { kind: "working", step: "database" } });
    expect(page.element.querySelector(".upgrade-step")?.textContent).toBe("Upgrading database");
    expect(page.element.querySelector(".upgrade-bar-indeterminate")).not.toBeNull();
    await page.send("tolvek:upgrade-state", { requestId: "r-1", state: { kind: "working", step: "exports", completed: 3, total: 12 } });
    expect(page.element.querySelector(".upgrade-step")?.textContent).toBe("Regenerating 12 notes");
    expect(page.element.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")).toBe("3");
    const ready = page.payloadsOf("tolvek:upgrade-ready");
    expect(ready).toHaveLength(1);
    expect(ready[0]).toMatchObject({ requestId: "r-1" });
  });

  it("shows the first 500 characters of a failure but copies all of it, and quits with status 0", async () => {
    await open();
    const error = "x".repeat(1999) + "!";
    await page.send("tolvek:upgrade-state", { requestId: "r-1", state: { kind: "failed", error, retryable: false } });
    expect(page.element.querySelector(".upgrade-failed")).not.toBeNull();
    expect(page.element.querySelector("[aria-label='Error details']")?.textContent).toHaveLength(500);
    expect(page.element.textContent).toContain("opening it again won't help");
    expect(document.activeElement?.textContent).toBe("Quit");
    await click(byText(page.element, "button", "Copy details"));
    expect(page.host.clipboard).toBe(error);

    page.host.commands.set("clipboard.writeText", () => {
      throw "clipboard unavailable";
    });
    await click(byText(page.element, "button", "Copy details"));
    expect(page.element.querySelector("[aria-label='Copy failed']")?.textContent).toBe("clipboard unavailable");
    await page.send("tolvek:upgrade-state", { requestId: "r-1", state: { kind: "failed", error: "again", retryable: true } });
    expect(page.element.querySelector("[aria-label='Copy failed']")).toBeNull();
    expect(page.element.textContent).toContain("Quit and open Tolvek again to retry.");

    await act(async () => {
      page.element.querySelector("form")?.requestSubmit();
    });
    await vi.waitFor(() => expect(page.host.exitCode).toBe(0));
  });
});

describe("a damaged library", () => {
  it("is named as such, and the help says that reopening won't help, not to retry", async () => {
    await open();
    const error =
      "Tolvek's library is damaged: database disk image is malformed. Tolvek has not changed /d/tolvek.db; a copy of it is kept at /d/tolvek.db.damaged-20250304-093000. Your meeting folders in /docs/Tolvek are intact.";
    await page.send("tolvek:upgrade-state", { requestId: "r-1", state: { kind: "failed", error, retryable: false, reason: "damaged-library" } });
    expect(page.element.querySelector(".upgrade-heading")?.textContent).toBe("Tolvek's library is damaged");
    // The heading says it already: the explanation goes on from there, whole, in the page's
    // own type rather than a scrolling box, and its paths can be selected.
    const explanation = page.element.querySelector<HTMLElement>("[aria-label='Error details']")!;
    expect(explanation.textContent).toBe(
      "Database disk image is malformed. Tolvek has not changed /d/tolvek.db; a copy of it is kept at /d/tolvek.db.damaged-20250304-093000. Your meeting folders in /docs/Tolvek are intact.",
    );
    expect(explanation.tagName).toBe("P");
    expect(explanation.className).toBe("upgrade-explanation");
    expect(page.element.querySelector(".upgrade-details")).toBeNull();
    expect(page.element.querySelector(".upgrade-help-failed")).toBeNull();
    expect(page.element.textContent).toContain("Opening Tolvek again won't help. Restore tolvek.db from a backup");
    expect(page.element.textContent).not.toContain("retry");
    expect(document.title).toBe("Tolvek's library is damaged");
    expect(page.payloadsOf("tolvek:upgrade-ready")[0]).toMatchObject({ contentHeight: expect.any(Number) });
    await click(byText(page.element, "button", "Copy details"));
    expect(page.host.clipboard).toBe(error);
  });
});

describe("a library of a newer version", () => {
  it("says so, that it was left untouched and that the newer version opens it, not that an update failed", async () => {
    await open();
    const error =
      "Tolvek's library was written by a newer version of Tolvek (library version 19; this version of Tolvek reads up to 18). Tolvek has left it untouched. Install that newer version of Tolvek to open it.";
    await page.send("tolvek:upgrade-state", { requestId: "r-1", state: { kind: "failed", error, retryable: false, reason: "newer-library" } });
    expect(page.element.querySelector(".upgrade-heading")?.textContent).toBe("Tolvek's library is from a newer version");
    expect(page.element.querySelector<HTMLElement>("[aria-label='Error details']")?.textContent).toBe(error);
    expect(page.element.textContent).toContain("Opening this version of Tolvek again won't help.");
    for (const wrong of ["could not finish updating", "support", "retry", "Unsupported"]) expect(page.element.textContent).not.toContain(wrong);
    expect(document.title).toBe("Tolvek's library is from a newer version");
  });
});

describe("upgrade progress bar", () => {
  it.each([
    [{ kind: "working", step: "exports", total: 0 } as const, { determinate: false }],
    [{ kind: "working", step: "exports" } as const, { determinate: false }],
    [{ kind: "working", step: "exports", completed: 15, total: 12 } as const, { determinate: true, value: 12, max: 12, percent: 100 }],
    [{ kind: "working", step: "exports", total: 4 } as const, { determinate: true, value: 0, max: 4, percent: 0 }],
    [{ kind: "working", step: "folders", completed: 1, total: 4 } as const, { determinate: false }],
  ])("%j", (state, bar) => expect(upgradeBar(state)).toEqual(bar));
});
