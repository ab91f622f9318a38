import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { InteractionLogging } from "../shared/InteractionLogging";
import { hideThisWindow, sendToShell, useHostEvent } from "../shared/windowPage";
import {
  COUNTDOWN_MS,
  minutesSeconds,
  parsePromptRequest,
  PromptController,
  promptSource,
  type PromptEffects,
} from "./PromptController";
import { Button } from "../ui/Button";
import "./prompt.css";

const logFailure = (what: string) => (error: unknown) => console.error(`[prompt] ${what} failed`, error);

export const browserPromptEffects = (): PromptEffects => ({
  now: () => Date.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (timer) => clearInterval(timer as ReturnType<typeof setInterval>),
  sendTitle: (meetingId, title) => void sendToShell("tolvek:prompt-title", { meetingId, title }).catch(logFailure("title")),
  hide: () => void hideThisWindow().catch(logFailure("hide")),
  log: (line) => console.info(line),
});

/** The capsule at the top of the screen that asks for a new meeting's title. */
export function PromptPage({ effects, logInteractions = true }: { effects?: PromptEffects; logInteractions?: boolean }) {
  const controller = useMemo(() => new PromptController(effects ?? browserPromptEffects()), [effects]);
  useEffect(() => () => controller.dispose(), [controller]);
  const view = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.snapshot(),
  );
  const field = useRef<HTMLInputElement>(null);

  useHostEvent<unknown>(
    "tolvek:prompt-open",
    (payload) => {
      const request = parsePromptRequest(payload);
      if (request !== null) controller.open(request);
    },
    () => void sendToShell("tolvek:prompt-ready").catch(logFailure("ready")),
  );
  useHostEvent<unknown>("window:prompt:close-requested", () => controller.dismiss());

  const { request } = view;
  useEffect(() => {
    if (request === null) return;
    const input = field.current;
    if (input !== null && input.value === request.prefill) {
      input.focus();
      input.select();
    }
    console.info(`[prompt] request rendered for meeting ${request.meetingId}`);
    void sendToShell("tolvek:prompt-shown", { meetingId: request.meetingId }).catch(logFailure("shown"));
  }, [request]);

  if (request === null) return logInteractions ? <InteractionLogging windowLabel="prompt" screen="prompt" /> : null;

  const counting = !view.answered;
  const remainingS = Math.ceil(view.remainingMs / 1000);
  const openedS = (COUNTDOWN_MS - view.remainingMs) / 1000;
  const left = minutesSeconds(remainingS);
  return (
    <form
      className={`prompt-capsule${request.newApp ? " prompt-capsule-new-app" : ""}`}
      onSubmit={(event) => {
        event.preventDefault();
        controller.save();
      }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          controller.dismiss();
        }
      }}
    >
      {logInteractions && <InteractionLogging windowLabel="prompt" screen="prompt" />}
      <div className="prompt-source">
        <span className="prompt-clock">
          <span className="prompt-dot" aria-hidden="true" />
          {minutesSeconds(openedS)}
        </span>
        <span className="prompt-app" title={request.prefill}>
          {promptSource(request.prefill)}
        </span>
      </div>
      <div className="prompt-middle">
        {view.savedTitle === null ? (
          <input
            ref={field}
            className="prompt-field"
            aria-label="Meeting title"
            autoComplete="off"
            spellCheck={false}
            value={view.text}
            onChange={(event) => controller.edit(event.target.value)}
          />
        ) : (
          <p className="prompt-saved" role="status">
            Saved as <strong>{view.savedTitle}</strong> recording continues
          </p>
        )}
        {request.newApp && counting && (
          <p className="prompt-line">
            First recording from {request.newApp.name}.{" "}
            <Button
              variant="bare"
              className="prompt-link prompt-never"
              onClick={() =>
                void sendToShell("tolvek:prompt-never-record", { meetingId: request.meetingId, bundleId: request.newApp?.bundleId }).catch(
                  logFailure("never-record"),
                )
              }
            >
              Stop, never record {request.newApp.name}
            </Button>
          </p>
        )}
        {request.consentReminder ? (
          <p className="prompt-line">
            Remind everyone that you're recording.{" "}
            <Button
              variant="bare"
              className="prompt-link"
              onClick={() => void sendToShell("tolvek:prompt-copy-announcement").catch(logFailure("copy"))}
            >
              Copy announcement
            </Button>
          </p>
        ) : (
          counting && (
            <p className="prompt-line prompt-hint">
              <kbd>↩</kbd> Save title <kbd>esc</kbd> Keep "{request.prefill}"
            </p>
          )
        )}
      </div>
      {counting && (
        <div className="prompt-left" aria-label={`${left} left`}>
          <span className="prompt-left-time" aria-hidden="true">
            {left}
          </span>
          <span className="prompt-left-word" aria-hidden="true">
            left
          </span>
        </div>
      )}
      <div className="prompt-progress" aria-hidden="true" style={{ width: `${(view.remainingMs / COUNTDOWN_MS) * 100}%` }} />
    </form>
  );
}
