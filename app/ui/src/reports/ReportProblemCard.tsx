// The About page's way into a problem report.
import { useId, useState } from "react";
import { Button } from "../ui/Button";
import { SettingsCard } from "../ui/SettingsCard";
import { ProblemReportDialog } from "./ProblemReportDialog";
import type { ProblemReportServices } from "./ProblemReportForm";

export function ReportProblemCard({ services }: { services?: ProblemReportServices }) {
  const [open, setOpen] = useState(false);
  const heading = useId();
  return (
    <SettingsCard headingId={heading} className="report-problem-card">
      <div className="ui-settings-row ui-settings-row-button">
        <span className="ui-settings-row-copy">
          <span className="ui-settings-row-title" id={heading}>
            Report a problem
          </span>
          <span className="ui-settings-row-help">Send a report with the system information and diagnostics you choose.</span>
        </span>
        <span className="ui-settings-row-control">
          <Button onClick={() => setOpen(true)}>Report a problem</Button>
        </span>
      </div>
      {open ? <ProblemReportDialog services={services} onClose={() => setOpen(false)} /> : null}
    </SettingsCard>
  );
}
