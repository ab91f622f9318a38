import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText } from "../shared/errors";
import { copyToClipboard, quietTextAssistance, quitApplication, sendToShell, useHostEvent } from "../shared/windowPage";
import { BrandMark } from "../ui/BrandMark";
import {
  damagedExplanation,
  ERROR_SHOWN_CHARACTERS,
  failureHeading,
  requestIdOf,
  upgradeBar,
  upgradeHelpText,
  upgradeStepText,
  upgradeWindowTitle,
  type UpgradeState,
} from "./UpgradeProgress";
import { Button } from "../ui/Button";
import "./upgrade.css";

/** The small window shown while the library upgrades, or when start-up failed before any other window. */
export function UpgradePage({ search = window.location.search }: { search?: string }) {
  const requestId = useRef(requestIdOf(search)).current;
  const [state, setState] = useState<UpgradeState | null>(null);
  const [copyFailure, setCopyFailure] = useState<string | null>(null);
  const readySent = useRef(false);
  const quitButton = useRef<HTMLButtonElement>(null);

  useEffect(() => quietTextAssistance(document), []);

  useHostEvent<{ requestId?: unknown; state?: UpgradeState }>(
    "tolvek:upgrade-state",
    (payload) => {
      if (payload?.requestId !== requestId || payload.state === undefined) return;
      setCopyFailure(null);
      setState(payload.state);
    },
    () => void sendToShell("tolvek:upgrade-request", { requestId }).catch((error) => console.error("[upgrade] state request failed", error)),
  );

  useLayoutEffect(() => {
    if (state !== null) document.title = upgradeWindowTitle(state);
    const content = document.querySelector<HTMLElement>(".upgrade-window");
    if (state === null || readySent.current || content === null) return;
    readySent.current = true;
    // The height its content needs at this width: a window that opens on a failure is sized to it.
    const contentHeight = Math.ceil(content.scrollHeight);
    void sendToShell("tolvek:upgrade-ready", { requestId, clientWidth: window.innerWidth, clientHeight: window.innerHeight, contentHeight }).catch(
      (error) => console.error("[upgrade] ready report failed", error),
    );
  }, [state, requestId]);

  const failed = state?.kind === "failed";
  useEffect(() => {
    if (failed) quitButton.current?.focus();
  }, [failed]);

  if (state === null) return null;

  const brand = (
    <div className="upgrade-brand">
      <span className="upgrade-logo">
        <BrandMark />
      </span>
      <span>Tolvek</span>
    </div>
  );

  if (state.kind === "working") {
    const bar = upgradeBar(state);
    return (
      <div className="upgrade-window upgrade-working">
        {brand}
        <p className="upgrade-step" role="status" aria-live="polite" aria-atomic="true">
          {upgradeStepText(state)}
        </p>
        <div
          className={`upgrade-bar ${bar.determinate ? "upgrade-bar-determinate" : "upgrade-bar-indeterminate"}`}
          role="progressbar"
          aria-label="Update progress"
          {...(bar.determinate ? { "aria-valuemin": 0, "aria-valuemax": bar.max, "aria-valuenow": bar.value } : {})}
        >
          <div className="upgrade-bar-fill" style={bar.determinate ? { width: `${bar.percent}%` } : undefined} />
        </div>
        <p className="upgrade-help">This happens once after an update. Tolvek opens when it's done.</p>
      </div>
    );
  }

  const copy = async () => {
    setCopyFailure(null);
    try {
      await copyToClipboard(state.error);
    } catch (error) {
      setCopyFailure(errorText(error));
    }
    requestAnimationFrame(() => quitButton.current?.focus());
  };
  const quit = () => void quitApplication().catch((error) => console.error("[upgrade] quit failed", error));

  // A damaged or newer library: sentences under a heading that names it, not a failed update's details.
  const damaged = state.reason !== undefined;
  return (
    <form
      className={`upgrade-window upgrade-failed${damaged ? " upgrade-damaged" : ""}`}
      onSubmit={(event) => {
        event.preventDefault();
        quit();
      }}
    >
      {brand}
      <h1 className="upgrade-heading">{failureHeading(state)}</h1>
      {damaged ? (
        // Sentences with the paths the user needs: all of them, in the page's own type, selectable.
        <p className="upgrade-explanation" role="alert" aria-label="Error details">
          {damagedExplanation(state.error)}
        </p>
      ) : (
        <div className="upgrade-details" role="alert" aria-label="Error details" tabIndex={0}>
          {state.error.slice(0, ERROR_SHOWN_CHARACTERS)}
        </div>
      )}
      <p className={damaged ? "upgrade-help" : "upgrade-help upgrade-help-failed"}>{upgradeHelpText(state.retryable, state.reason)}</p>
      {copyFailure !== null && (
        <p className="upgrade-copy-failure" aria-label="Copy failed">
          {copyFailure}
        </p>
      )}
      <div className="upgrade-buttons">
        <Button variant="framed" className="upgrade-button" onClick={() => void copy()}>
          Copy details
        </Button>
        <Button type="submit" variant="framed-primary" className="upgrade-button" ref={quitButton}>
          Quit
        </Button>
      </div>
    </form>
  );
}
