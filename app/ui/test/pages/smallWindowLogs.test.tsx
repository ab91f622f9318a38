// @vitest-environment jsdom
// The popover and the widget keep their own interaction logs: each asks the main window
// whether to log, under its own window label.
import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { SETTING_REQUEST } from "../../src/diagnostics/InteractionLogSetting";
import { PopoverPage } from "../../src/popover/PopoverPage";
import { WidgetPage } from "../../src/widget/WidgetPage";
import { pageHarness, waitForEmit, type PageHarness } from "./support";

describe("small windows' interaction logs", () => {
  let page: PageHarness;
  afterEach(() => page.dispose());

  it.each<[string, ReactElement]>([
    ["popover", <PopoverPage />],
    ["widget", <WidgetPage />],
  ])("the %s asks the main window for the setting under its own label", async (label, element) => {
    page = pageHarness(label);
    await page.render(element);
    await waitForEmit(page, SETTING_REQUEST);
    expect(page.payloadsOf(SETTING_REQUEST)[0]).toMatchObject({ windowLabel: label });
  });
});
