// Where the onboarding stands: the step on view, the first unfinished step (the frontier,
// stored in the settings), and the optional steps skipped or passed over while the models
// were still downloading. The frontier only moves forward.
import type { OnboardingStep } from "../settings/Settings";
import {
  advanceFrontier,
  frontierAfterReadiness,
  isOptionalStep,
  modelsPresent,
  nextStep,
  previousStep,
  stepIndex,
  stepRequirementMet,
  type Readiness,
} from "./OnboardingSteps";

export interface FlowView {
  viewed: OnboardingStep;
  frontier: OnboardingStep;
  skipped: ReadonlySet<OnboardingStep>;
  passedOver: ReadonlySet<OnboardingStep>;
}

export class OnboardingFlow {
  private view: FlowView;

  constructor(storedStep: OnboardingStep, completed: boolean) {
    this.view = { viewed: completed ? "welcome" : storedStep, frontier: storedStep, skipped: new Set(), passedOver: new Set() };
  }

  get state(): FlowView {
    return this.view;
  }

  /** Permissions or models changed; returns the new frontier when it moved (to be saved). */
  readinessChanged(readiness: Readiness): OnboardingStep | null {
    const frontier = frontierAfterReadiness(this.view.frontier, readiness, this.view.passedOver);
    if (frontier === this.view.frontier || stepIndex(frontier) < stepIndex(this.view.frontier)) return null;
    this.view = { ...this.view, frontier };
    return frontier;
  }

  canContinue(readiness: Readiness): boolean {
    return stepRequirementMet(this.view.viewed, readiness);
  }

  /** Continue; returns the new frontier when it moved. */
  continue(readiness: Readiness): OnboardingStep | null {
    const { viewed, frontier } = this.view;
    if (!this.canContinue(readiness)) return null;
    let moved = frontier;
    let passedOver = this.view.passedOver;
    if (viewed === "models" && modelsPresent(readiness.modelsStatus)) moved = advanceFrontier(frontier, "models");
    else if (frontier === viewed) moved = nextStep(frontier);
    else if (frontier === "models" && isOptionalStep(viewed) && !modelsPresent(readiness.modelsStatus)) {
      passedOver = new Set([...passedOver, viewed]);
    }
    this.view = { ...this.view, frontier: moved, passedOver, viewed: nextStep(viewed) };
    return moved !== frontier ? moved : null;
  }

  back(): void {
    this.view = { ...this.view, viewed: previousStep(this.view.viewed) };
  }

  skip(readiness: Readiness): OnboardingStep | null {
    if (!isOptionalStep(this.view.viewed)) return null;
    this.view = { ...this.view, skipped: new Set([...this.view.skipped, this.view.viewed]) };
    return this.continue(readiness);
  }

  /** While the models download, go on with the microphone step. */
  keepSettingUp(): void {
    this.view = { ...this.view, viewed: "preferred-microphone" };
  }

  showWelcome(): void {
    this.view = { ...this.view, viewed: "welcome" };
  }
}
