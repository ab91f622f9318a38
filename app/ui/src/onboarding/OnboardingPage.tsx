import "./onboarding.css";

/** The onboarding window's page (a skeleton until its page is built). */
export function OnboardingPage() {
  return <div className="onboarding-page">Set up Tolvek</div>;
}
