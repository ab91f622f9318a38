// What other windows ask of the main window through the shell's events.
import { listen } from "../host/events";

export type NavigationRequest = { to: "meetings" | "speakers" } | { to: "meeting"; meetingId: number } | { to: "settings"; pageId: string };

/** Reads a "tolvek:navigate" payload; anything else is not a request. */
export function navigationRequest(payload: { to?: unknown; meetingId?: unknown; pageId?: unknown } | null | undefined): NavigationRequest | null {
  if (payload?.to === "meetings" || payload?.to === "speakers") return { to: payload.to };
  if (payload?.to === "meeting" && Number.isInteger(payload.meetingId)) return { to: "meeting", meetingId: payload.meetingId as number };
  if (payload?.to === "settings") return { to: "settings", pageId: typeof payload.pageId === "string" ? payload.pageId : "general" };
  return null;
}

/** Follows a shell event until the returned function is called. */
function follow<T>(event: string, handler: (payload: T) => void): () => void {
  const stop = listen<T>(event, ({ payload }) => handler(payload));
  return () => void stop.then((unlisten) => unlisten()).catch(() => undefined);
}

/** The tray popover and the widget ask for a screen. */
export const followNavigationRequests = (navigate: (request: NavigationRequest) => void): (() => void) =>
  follow<{ to?: unknown; meetingId?: unknown; pageId?: unknown } | null>("tolvek:navigate", (payload) => {
    const request = navigationRequest(payload);
    if (request) navigate(request);
  });

/** Setup finished in the onboarding window. */
export const followOnboardingCompletion = (completed: () => void): (() => void) => follow("tolvek:onboarding-complete", () => completed());
