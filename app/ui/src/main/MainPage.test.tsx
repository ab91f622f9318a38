// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { FakeHost } from "../../test/fakeHost/FakeHost";
import { resetLibraryDatabase } from "../db/LibraryDatabase";
import { resetPrepareLibrary } from "../db/PrepareLibrary";
import { useTransport } from "../host";
import { resetRecordingHost } from "../recording/RecordingHost";
import { MainPage } from "./MainPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = new FakeHost();
afterEach(() => {
  resetRecordingHost();
  resetPrepareLibrary();
  resetLibraryDatabase();
  useTransport(null);
  host.dispose();
});

it("shows its window once rendered and the meetings of a new library", async () => {
  useTransport(host.connect("main"));
  const element = document.createElement("div");
  document.body.append(element);
  const root = createRoot(element);
  await act(async () => root.render(<MainPage />));
  await vi.waitFor(() => expect(element.querySelector("h1")?.textContent).toBe("Meetings"), { timeout: 10000 });
  expect(element.textContent).toContain("No meetings found");
  expect(host.windows.get("main")?.visible).toBe(true);
  expect(host.windows.get("onboarding")?.visible).toBe(false);
  await act(async () => root.unmount());
});
