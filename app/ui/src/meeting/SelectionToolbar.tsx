// The small bar under a selection: what can be done with the selected words.
import { Button } from "../ui/Button";
import type { Rect } from "../ui/Placement";
import { Tooltip } from "../ui/Tooltip";
import "./SelectionToolbar.css";

export interface ToolbarButton {
  label: string;
  enabled: boolean;
  tooltip: string;
  run(): void;
  destructive?: boolean;
}

export interface SelectionToolbarProps {
  rect: Rect;
  restoreOnly: boolean;
  buttons: readonly ToolbarButton[];
  toolbarRef?: React.RefObject<HTMLDivElement | null>;
}

export function SelectionToolbar({ rect, restoreOnly, buttons, toolbarRef }: SelectionToolbarProps) {
  return (
    <div
      ref={toolbarRef}
      role="toolbar"
      aria-label={restoreOnly ? "Deleted text actions" : "Selection actions"}
      className="selection-toolbar"
      style={{ left: Math.max(8, rect.left), top: rect.bottom + 8 }}
      onMouseDown={(event) => event.preventDefault()}
    >
      {buttons.map((button) => (
        <span key={button.label} className={button.destructive ? "selection-toolbar-destructive" : undefined}>
          <Tooltip label={button.tooltip} placement="below" align="start">
            <Button size="sm" variant={button.destructive ? "destructive" : "ghost"} aria-disabled={!button.enabled || undefined} onClick={() => button.enabled && button.run()}>
              {button.label}
            </Button>
          </Tooltip>
        </span>
      ))}
    </div>
  );
}
