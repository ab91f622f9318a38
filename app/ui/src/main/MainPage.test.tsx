// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { FakeHost } from "../../test/fakeHost/FakeHost";
import { useTransport } from "../host";
import { MainPage } from "./MainPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = new FakeHost();
afterEach(() => {
  useTransport(null);
  host.dispose();
});

it("shows its window once rendered, with the version from the host", async () => {
  useTransport(host.connect("main"));
  const root = document.createElement("div");
  document.body.append(root);
  await act(async () => createRoot(root).render(<MainPage />));
  await vi.waitFor(() => expect(root.querySelector(".sidebar-footer")?.textContent).toBe("Version 0.5.5"));
  expect(host.windows.get("main")?.visible).toBe(true);
  expect(host.windows.get("onboarding")?.visible).toBe(false);
  expect(root.querySelector("h1")?.textContent).toBe("Meetings");
});
