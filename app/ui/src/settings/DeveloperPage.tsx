import { useState } from "react";
import { errorText } from "../shared/errors";
import { writeSpeakerMatchingReport } from "../speakers/SpeakerMatchingReport";
import { DiagnosticsSettingsRows } from "../diagnostics/DiagnosticsSettingsRows";
import { Button } from "../ui/Button";
import { SettingsRow } from "../ui/SettingsRow";
import type { InteractionLog } from "../diagnostics/InteractionLog";
import type { PageProps } from "./SettingsPageParts";

export function DeveloperPage({ controller, state, log, setPageError }: PageProps & { log?: InteractionLog | null; setPageError(error: string | null): void }) {
  const [running, setRunning] = useState(false);
  const [summary, setSummary] = useState<string | null>(null);
  return (
    <div id="settings-developer" className="settings-stack">
      <DiagnosticsSettingsRows
        key={state.ready ? "loaded" : "loading"}
        settings={state.settings}
        save={(patch) => controller.updateOrThrow(patch)}
        {...(log !== undefined ? { log } : {})}
      />
      <SettingsRow
        kind="button"
        title="Speaker matching report"
        help="Measure trusted voiceprints and save a local diagnostic report."
        control={
          <Button
            disabled={running}
            onClick={() => {
              setRunning(true);
              writeSpeakerMatchingReport()
                .then(setSummary, (error) => setPageError(`Speaker matching report failed: ${errorText(error)}`))
                .finally(() => setRunning(false));
            }}
          >
            {running ? "Writing speaker matching report…" : "Speaker matching report"}
          </Button>
        }
      />
      {summary && <p className="panel-muted" role="status">{summary}</p>}
    </div>
  );
}
