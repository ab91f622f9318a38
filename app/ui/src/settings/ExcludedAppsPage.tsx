import { useEffect, useState } from "react";
import { formatClockTime } from "../ui/TimeFormat";
import { localDate } from "../exports/LocalTime";
import type { Settings } from "./Settings";
import type { PageProps } from "./SettingsPageParts";
import { Button } from "../ui/Button";

/** The stored UTC time as the date and clock time of the user's own time zone. */
export function lastSeenText(stored: string, format: Settings["timeFormat"]): string {
  return ` · last seen ${localDate(stored)} ${formatClockTime(stored, format)}`;
}

export function ExcludedAppsPage({ controller, state }: PageProps) {
  const rows = controller.excludedAppRows;
  const excluded = new Set(state.settings.excludedBundleIds);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const close = (event: MouseEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(".settings-dropdown")) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  if (rows.length === 0) return <p className="panel-muted">Nothing yet. Apps appear here the first time they open the microphone.</p>;
  const ticked = rows.filter((row) => excluded.has(row.bundleId));
  const label = ticked.length === 0 ? "Choose apps" : `${ticked[0].name}${ticked.length > 1 ? `, +${ticked.length - 1}` : ""}`;
  return (
    <div id="settings-microphone-exclusions" className="settings-dropdown">
      <Button variant="framed" className="panel-button settings-dropdown-button" aria-expanded={open} onClick={() => setOpen((was) => !was)}>
        {label} ▾
      </Button>
      {open && (
        <div
          className="settings-dropdown-list"
          role="listbox"
          aria-multiselectable="true"
          aria-label="Excluded applications"
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.stopPropagation();
              setOpen(false);
              (event.currentTarget.previousElementSibling as HTMLElement | null)?.focus();
            }
          }}
        >
          {rows.map((row) => (
            <label key={row.bundleId} className="settings-dropdown-option">
              <input type="checkbox" checked={excluded.has(row.bundleId)} onChange={(event) => void controller.toggleExcluded(row.bundleId, event.target.checked)} />
              <span>{row.name}</span>
              {row.isDefault && <span className="panel-muted">default</span>}
              <span className="panel-muted">
                {row.bundleId}
                {row.lastSeen ? lastSeenText(row.lastSeen, state.settings.timeFormat) : ""}
              </span>
            </label>
          ))}
        </div>
      )}
      <p className="panel-muted">Changes apply to the next recording.</p>
    </div>
  );
}
