// "Show onboarding" from the main window: the onboarding page has been open since start-up,
// so it must re-read its settings before it is worth looking at; the main window shows the
// window and asks until the page says it has.
import { askUntilAnswered } from "../shared/askUntilAnswered";
import { showAndFocus } from "./FirstWindow";

export const SHOW_REQUEST = "tolvek:onboarding-show";
export const SHOW_READY = "tolvek:onboarding-show-ready";
export const SHOW_REPEAT_MS = 250;
export const SHOW_TIMEOUT_MS = 5000;
export const SHOW_TIMED_OUT = "Onboarding did not refresh its settings.";

export const showOnboardingWindow = (show: () => Promise<void> = () => showAndFocus("onboarding")): Promise<void> =>
  askUntilAnswered({
    request: SHOW_REQUEST,
    reply: SHOW_READY,
    answer: () => ({ value: undefined }),
    firstDelayMs: SHOW_REPEAT_MS,
    timeoutMs: SHOW_TIMEOUT_MS,
    timeoutMessage: SHOW_TIMED_OUT,
    before: show,
  });
