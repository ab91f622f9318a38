import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { errorText } from "../shared/errors";
import { onboardingSteps, type OnboardingStep } from "../settings/Settings";
import { hostControllerDeps, SettingsController, type ControllerDeps } from "../settings/SettingsController";
import { InteractionLogging } from "../shared/InteractionLogging";
import { hideThisWindow, quietTextAssistance, quitApplication, sendToShell, useHostEvent } from "../shared/windowPage";
import { applyTheme } from "../theme/applyTheme";
import { ErrorText } from "../ui/ErrorText";
import { OnboardingFlow } from "./OnboardingFlow";
import { OnboardingStepView } from "./OnboardingStepView";
import { isOptionalStep, modelsPresent, permissionsGranted, railMark, stepLabels, stepRequirementMet } from "./OnboardingSteps";
import { BrandMark } from "../ui/BrandMark";
import { Button } from "../ui/Button";
import "./onboarding.css";

/** "Waiting for …" on the summary while a requirement is missing. */
export function waitingNote(permissionsReady: boolean, modelsReady: boolean): string {
  const missing = [
    ...(permissionsReady ? [] : ["microphone and system audio permissions"]),
    ...(modelsReady ? [] : ["speech and speaker models"]),
  ];
  return `Waiting for ${missing.join(" and ")} before Tolvek can open.`;
}

/** The first-run setup window: seven steps, of which permissions and models must be done. */
export function OnboardingPage({ deps = hostControllerDeps, logInteractions = true }: { deps?: ControllerDeps; logInteractions?: boolean }) {
  const controller = useMemo(() => new SettingsController(deps, { onTheme: applyTheme }), [deps]);
  const state = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.snapshot(),
  );
  const [flow, setFlow] = useState<OnboardingFlow | null>(null);
  const [, setVersion] = useState(0);
  const [finishing, setFinishing] = useState(false);
  const [finishError, setFinishError] = useState<string | null>(null);
  const downloadStarted = useRef(false);
  const content = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void controller.start();
    const stopQuiet = quietTextAssistance(document);
    return () => {
      stopQuiet();
      controller.dispose();
    };
  }, [controller]);
  useEffect(() => applyTheme(state.settings.theme), [state.settings.theme]);

  useEffect(() => {
    if (state.ready && flow === null) setFlow(new OnboardingFlow(state.settings.onboardingStep, state.settings.onboardingCompleted === true));
  }, [state.ready, flow, state.settings]);

  const refresh = () => setVersion((v) => v + 1);
  const saveFrontier = useCallback((frontier: OnboardingStep | null) => {
    if (frontier !== null) void controller.update({ onboardingStep: frontier });
  }, [controller]);

  const readiness = { permissions: state.permissions, modelsStatus: state.modelsStatus };
  useEffect(() => {
    if (flow === null) return;
    saveFrontier(flow.readinessChanged(readiness));
    refresh();
    // Only a change of permissions or models moves the frontier.
  }, [flow, state.permissions, state.modelsStatus]);

  const viewed = flow?.state.viewed ?? null;
  useEffect(() => {
    if (viewed !== "models" || downloadStarted.current || state.downloading || state.modelsStatus === null) return;
    if (modelsPresent(state.modelsStatus)) return;
    downloadStarted.current = true;
    void controller.prepareModels();
  }, [viewed, state.downloading, state.modelsStatus, controller]);

  useEffect(() => {
    if (viewed === null) return;
    const active = document.activeElement;
    if (active === null || active === document.body) content.current?.focus();
  }, [viewed]);

  const blockingClose = useCallback(() => {
    const done = controller.snapshot().settings.onboardingCompleted === true;
    const step = done ? hideThisWindow() : quitApplication();
    void step.catch((error) => console.error("[onboarding] close failed", error));
  }, [controller]);

  useHostEvent<unknown>("window:onboarding:close-requested", blockingClose);
  useHostEvent<unknown>("window:onboarding:focus", (focused) => controller.focusChanged(focused === true));
  useHostEvent<{ requestId?: unknown }>("tolvek:onboarding-show", (payload) => {
    void controller
      .refreshSettings()
      .catch(() => undefined)
      .then(() => {
        if (controller.snapshot().settings.onboardingCompleted === true && flow !== null) {
          flow.showWelcome();
          refresh();
        }
        return sendToShell("tolvek:onboarding-show-ready", { requestId: payload?.requestId });
      })
      .catch((error) => console.error("[onboarding] show reply failed", error));
  });
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) {
        event.preventDefault();
        blockingClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [blockingClose]);

  if (flow === null || viewed === null) {
    return <div className="onboarding-page onboarding-loading" aria-busy="true" />;
  }
  const { frontier, skipped } = flow.state;
  const permissionsReady = permissionsGranted(state.permissions);
  const modelsReady = modelsPresent(state.modelsStatus);
  const allReady = stepRequirementMet("done", readiness);

  const finish = async () => {
    if (!allReady) return;
    setFinishing(true);
    setFinishError(null);
    try {
      await controller.updateOrThrow({
        onboardingCompleted: true,
        onboardingStep: "done",
        ...(state.settings.onboardingCompleted === null ? { autoRecord: true } : {}),
      });
      await sendToShell("tolvek:onboarding-complete");
    } catch (error) {
      setFinishError(errorText(error));
    } finally {
      setFinishing(false);
    }
  };
  const primary = () => {
    if (viewed === "done") return void finish();
    saveFrontier(flow.continue(readiness));
    refresh();
  };
  const note =
    viewed === "models" && state.downloading
      ? "Downloading in the background"
      : viewed === "permissions" && !permissionsReady
        ? "Continue unlocks when both are allowed"
        : viewed === "done" && !allReady
          ? waitingNote(permissionsReady, modelsReady)
          : "";
  const downloadingModels = state.downloading;
  return (
    <div className="onboarding-page">
      {logInteractions && <InteractionLogging windowLabel="onboarding" screen={`onboarding:${viewed}`} />}
      <nav className="onboarding-rail" aria-label="Setup steps">
        <div className="onboarding-brand">
          <BrandMark />
          <span>Set up Tolvek</span>
        </div>
        <ol className="onboarding-steps">
          {onboardingSteps.map((step) => {
            const mark = railMark(step, viewed, frontier, downloadingModels);
            return (
              <li key={step} className={`onboarding-step onboarding-step-${mark}`} aria-current={mark === "current" ? "step" : undefined}>
                <span className="onboarding-step-mark" aria-hidden="true">
                  {mark === "done" ? "✓" : onboardingSteps.indexOf(step) + 1}
                </span>
                <span>{stepLabels[step]}</span>
                {isOptionalStep(step) && <span className="onboarding-optional">optional</span>}
              </li>
            );
          })}
        </ol>
        <p className="onboarding-rail-note">Quit any time. Setup picks up at the first unfinished step next launch.</p>
      </nav>
      <main className="onboarding-main">
        <div className="onboarding-content" ref={content} tabIndex={-1}>
          <OnboardingStepView step={viewed} controller={controller} state={state} skipped={skipped} allReady={allReady} />
          {state.error && <ErrorText>{state.error}</ErrorText>}
          {finishError && <ErrorText>{finishError}</ErrorText>}
        </div>
        <footer className="onboarding-footer">
          <span className="onboarding-note">{note}</span>
          {viewed !== "welcome" && (
            <Button variant="framed" className="onboarding-button" onClick={() => (flow.back(), refresh())}>
              Back
            </Button>
          )}
          {isOptionalStep(viewed) && (
            <Button variant="framed" className="onboarding-button" onClick={() => (saveFrontier(flow.skip(readiness)), refresh())}>
              Skip
            </Button>
          )}
          {viewed === "models" && state.downloading && (
            <Button variant="framed" className="onboarding-button" onClick={() => (flow.keepSettingUp(), refresh())}>
              Keep setting up
            </Button>
          )}
          <Button
            variant="framed-primary"
            className="onboarding-button onboarding-primary"
            disabled={finishing || !flow.canContinue(readiness)}
            onClick={primary}
          >
            {viewed === "welcome" ? "Get started" : viewed === "done" ? "Open Tolvek" : "Continue"}
          </Button>
        </footer>
      </main>
    </div>
  );
}
