import { useEffect, useState } from "react";
import { Button } from "../ui/Button";
import { SettingsCard } from "../ui/SettingsCard";
import { SettingsRow } from "../ui/SettingsRow";
import { ReportProblemCard } from "../reports/ReportProblemCard";
import type { ProblemReportServices } from "../reports/ProblemReportForm";
import type { UpdateController } from "../updates/UpdateController";
import { UpdatesCard } from "../updates/UpdatesCard";
import { copyToClipboard } from "../shared/windowPage";
import type { PageProps } from "./SettingsPageParts";

declare const __TOLVEK_BUILD_COMMIT__: string;
/** The short commit this build was made from, fixed at build time. */
export const BUILD_COMMIT: string = __TOLVEK_BUILD_COMMIT__;
const COPIED_MS = 1_500;

export function AboutPage({
  controller,
  state,
  versions,
  showOnboarding,
  updates,
  reports,
}: PageProps & {
  versions: { app: string; engine: string; engineCommit: string };
  showOnboarding?(): void;
  updates?: UpdateController;
  reports?: ProblemReportServices;
}) {
  const [copiedAt, setCopiedAt] = useState<number | null>(null);
  useEffect(() => {
    if (copiedAt === null) return;
    const timer = setTimeout(() => setCopiedAt(null), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copiedAt]);
  const lines = [`Tolvek ${versions.app} · ${BUILD_COMMIT}`, `Sidecar ${versions.engine} · ${versions.engineCommit}`];
  return (
    <div id="settings-about" className="settings-stack">
      <SettingsCard>
        <SettingsRow
          kind="button"
          title={<span className="settings-version">{lines[0]}</span>}
          help={<span className="settings-version">{lines[1]}</span>}
          control={
            <Button onClick={() => void copyToClipboard(lines.join("\n")).then(() => setCopiedAt(Date.now()), () => undefined)}>
              {copiedAt !== null ? "Copied" : "Copy version details"}
            </Button>
          }
        />
      </SettingsCard>
      <ReportProblemCard {...(reports ? { services: reports } : {})} />
      <SettingsCard>
        <SettingsRow
          kind="button"
          title="Show onboarding"
          help="Reopen the onboarding checklist at Welcome without clearing completion."
          control={
            <Button id="show-onboarding" onClick={() => showOnboarding?.()}>
              Show onboarding
            </Button>
          }
        />
      </SettingsCard>
      <div id="settings-updates" tabIndex={-1}>
        <UpdatesCard
          // The switch starts from the loaded record; before that it would show the default.
          key={state.ready ? "loaded" : "loading"}
          autoCheck={state.settings.autoCheckUpdates}
          saveAutoCheck={(on) => controller.updateOrThrow({ autoCheckUpdates: on })}
          {...(updates ? { updates } : {})}
        />
      </div>
    </div>
  );
}
