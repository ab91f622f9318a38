// The small bar under a selection: what can be done with the selected words.
import { useEffect, useRef } from "react";
import { Button } from "../../ui/Button";
import type { Rect } from "../../ui/Placement";
import { Tooltip } from "../../ui/Tooltip";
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
  /** A press anywhere outside the bar, or the selection collapsing, puts the selection away. */
  onDismiss?(): void;
}

export function SelectionToolbar({ rect, restoreOnly, buttons, onDismiss }: SelectionToolbarProps) {
  const bar = useRef<HTMLDivElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      if (!(event.target instanceof Node) || !bar.current?.contains(event.target)) dismiss.current?.();
    };
    // Only a selection seen as a range while the bar shows can collapse: a selection made
    // by the view itself (a shift-click) may have no browser range behind it.
    const isRange = () => {
      const live = document.getSelection();
      return live !== null && live.rangeCount > 0 && !live.isCollapsed;
    };
    let armed = isRange();
    const onSelectionChange = () => {
      if (isRange()) armed = true;
      else if (armed) dismiss.current?.();
    };
    document.addEventListener("mousedown", onPress, true);
    document.addEventListener("selectionchange", onSelectionChange);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      document.removeEventListener("selectionchange", onSelectionChange);
    };
  }, []);
  return (
    <div
      ref={bar}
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
