import { useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { AudioDevice } from "../engine/EngineValues";
import type { CommandRegistry } from "../shortcuts/CommandRegistry";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { ErrorText } from "../ui/ErrorText";
import { StatusTag } from "../ui/StatusTag";
import { Switch } from "../ui/Switch";
import { DRAG_THRESHOLD_PX, dragTargetIndex, transportLabel } from "./MicrophoneList";
import { addPreferredInput, movePreferredInput, removePreferredInput, type PreferredInputRow } from "./PreferredInputs";
import { Button } from "../ui/Button";
import "./panels.css";

interface Drag {
  pointerId: number;
  from: number;
  startY: number;
  grabOffset: number;
  rowHeight: number;
  midpoints: number[];
  listRect: DOMRect;
  moved: boolean;
  target: number;
  dy: number;
}

/** The ordered list of preferred microphones and the automatic switch. */
export function PreferredMicrophonesPanel({
  presentation,
  preferredRows,
  availableInputs,
  preferredUids,
  deviceError,
  rebindNotice,
  autoSwitch,
  updatePreferredInputs,
  updateAutoSwitch,
  registry = null,
}: {
  presentation: "settings" | "onboarding";
  preferredRows: readonly PreferredInputRow[];
  availableInputs: readonly AudioDevice[];
  preferredUids: readonly string[];
  deviceError: string | null;
  rebindNotice: string | null;
  autoSwitch: boolean;
  updatePreferredInputs(uids: string[]): void;
  updateAutoSwitch(on: boolean): void;
  /** With the main window's commands (the settings), a removal asks first. */
  registry?: CommandRegistry | null;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirming, setConfirming] = useState<{ index: number; name: string } | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const list = useRef<HTMLOListElement>(null);
  const footer = (
    <>
      {rebindNotice && <p className="panel-muted" role="status">{rebindNotice}</p>}
      {deviceError && <ErrorText>{deviceError}</ErrorText>}
      <div className="panel-switch-row">
        <span className="panel-row-text">
          <strong id="auto-switch-title">Switch to a better microphone when it connects</strong>
          <span className="panel-muted">
            When a microphone higher in this list connects during a recording, Tolvek switches to it after a few seconds. Turn this off to keep the microphone you started with.
          </span>
        </span>
        <Switch checked={autoSwitch} onChange={updateAutoSwitch} labelledBy="auto-switch-title" />
      </div>
    </>
  );

  if (presentation === "onboarding") {
    const seen = new Set<string>();
    const choices = [
      ...availableInputs.map((device) => ({ uid: device.uid, name: device.name, isDefaultInput: device.isDefaultInput })),
      ...preferredRows.filter((row) => row.connected),
    ].filter((choice) => !seen.has(choice.uid) && seen.add(choice.uid) !== undefined);
    return (
      <section id="settings-preferred-microphones" className="panel panel-onboarding" tabIndex={-1}>
        <h2 className="panel-heading">Choose a preferred microphone</h2>
        <p className="panel-text">Tolvek uses the first connected microphone in your preferred order.</p>
        {choices.length === 0 ? (
          <p className="panel-muted">No microphones are connected. Tolvek uses the system default input until one is available.</p>
        ) : (
          <div className="panel-rows" role="radiogroup" aria-label="Preferred microphone">
            {choices.map((choice) => (
              <label key={choice.uid} className="panel-row panel-radio">
                <input
                  type="radio"
                  name="preferred-microphone"
                  checked={preferredUids[0] === choice.uid}
                  onChange={() => updatePreferredInputs([choice.uid, ...preferredUids.filter((uid) => uid !== choice.uid)])}
                />
                <span className="panel-row-text">{choice.name}</span>
                {choice.isDefaultInput && <StatusTag state="neutral">System default</StatusTag>}
              </label>
            ))}
          </div>
        )}
        {footer}
      </section>
    );
  }

  const uids = [...preferredUids];
  const removeNow = (index: number) => updatePreferredInputs(removePreferredInput(uids, index));
  const remove = (index: number) => {
    const row = preferredRows.find((entry) => entry.index === index);
    if (registry !== null && row !== undefined) setConfirming({ index, name: row.name });
    else removeNow(index);
  };
  const startDrag = (event: ReactPointerEvent<HTMLButtonElement>, index: number) => {
    if (event.button !== 0 || drag !== null || list.current === null) return;
    const rows = [...list.current.querySelectorAll<HTMLElement>(".panel-mic-row")].map((row) => row.getBoundingClientRect());
    const row = rows[index];
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setDrag({
      pointerId: event.pointerId,
      from: index,
      startY: event.clientY,
      grabOffset: event.clientY - row.top,
      rowHeight: row.height,
      midpoints: rows.map((r) => r.top + r.height / 2),
      listRect: list.current.getBoundingClientRect(),
      moved: false,
      target: index,
      dy: 0,
    });
  };
  const moveDrag = (event: ReactPointerEvent) => {
    if (drag === null || event.pointerId !== drag.pointerId) return;
    const dy = event.clientY - drag.startY;
    if (!drag.moved && Math.abs(dy) < DRAG_THRESHOLD_PX) return;
    const centre = event.clientY - drag.grabOffset + drag.rowHeight / 2;
    setDrag({ ...drag, moved: true, dy, target: dragTargetIndex(drag.from, drag.midpoints, centre) });
  };
  const endDrag = (event: ReactPointerEvent, cancelled: boolean) => {
    if (drag === null || event.pointerId !== drag.pointerId) return;
    const r = drag.listRect;
    const inside = event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top && event.clientY <= r.bottom;
    if (!cancelled && drag.moved && inside && drag.target !== drag.from) updatePreferredInputs(movePreferredInput(uids, drag.from, drag.target));
    setDrag(null);
  };
  const shift = (index: number): number => {
    if (drag === null || !drag.moved) return 0;
    if (index === drag.from) return drag.dy;
    if (drag.from < drag.target && index > drag.from && index <= drag.target) return -drag.rowHeight;
    if (drag.from > drag.target && index < drag.from && index >= drag.target) return drag.rowHeight;
    return 0;
  };

  return (
    // The settings page's own heading and description stand above this list.
    <section id="settings-preferred-microphones" className="panel panel-settings" tabIndex={-1} aria-label="Preferred microphones">
      {preferredRows.length === 0 ? (
        <p className="panel-muted">No preferred microphones.</p>
      ) : (
        <ol ref={list} className="panel-rows panel-mic-list" aria-label="Preferred microphones" onKeyDown={(event) => event.key === "Escape" && setDrag(null)}>
          {preferredRows.map((row) => (
            <li key={row.uid} className="panel-row panel-mic-row" style={{ transform: `translateY(${shift(row.index)}px)` }}>
              <Button
                variant="bare"
                className="panel-handle"
                aria-label={`Reorder ${row.name}`}
                onPointerDown={(event) => startDrag(event, row.index)}
                onPointerMove={moveDrag}
                onPointerUp={(event) => endDrag(event, false)}
                onPointerCancel={(event) => endDrag(event, true)}
                onLostPointerCapture={(event) => endDrag(event, true)}
                onKeyDown={(event) => {
                  const to = event.key === "ArrowUp" ? row.index - 1 : event.key === "ArrowDown" ? row.index + 1 : null;
                  if (to === null) return;
                  event.preventDefault();
                  if (to >= 0 && to < uids.length) updatePreferredInputs(movePreferredInput(uids, row.index, to));
                }}
              >
                ⋮⋮
              </Button>
              <span className="panel-position">{row.index + 1}</span>
              <span className="panel-row-text">
                <strong>{row.name}</strong>
                <span className="panel-muted">
                  <span className={`panel-dot ${row.connected ? "panel-dot-on" : ""}`} aria-hidden="true" />
                  {row.connected ? "Connected" : "Not connected"}
                  {row.transport ? ` · ${transportLabel(row.transport)}` : ""}
                </span>
              </span>
              {row.isDefaultInput && <StatusTag state="neutral">System default</StatusTag>}
              <Button variant="bare" className="panel-icon-button" aria-label={`Remove ${row.name}`} onClick={() => remove(row.index)}>
                ✕
              </Button>
            </li>
          ))}
        </ol>
      )}
      <div className="panel-toolbar">
        <Button variant="bare" className="panel-icon-button" aria-label="Add microphone" aria-expanded={menuOpen} disabled={availableInputs.length === 0} onClick={() => setMenuOpen((open) => !open)}>
          +
        </Button>
        <Button variant="bare" className="panel-icon-button" aria-label="Remove last preferred microphone" disabled={uids.length === 0} onClick={() => remove(uids.length - 1)}>
          −
        </Button>
        <span className="panel-muted">Otherwise Tolvek uses the system default input</span>
      </div>
      {menuOpen && (
        <div className="panel-menu" role="menu" aria-label="Connected inputs" onKeyDown={(event) => event.key === "Escape" && setMenuOpen(false)}>
          <p className="panel-menu-heading">Connected inputs</p>
          {availableInputs.map((device) => (
            <Button
              key={device.uid}
              variant="bare"
              role="menuitem"
              className="panel-menu-item"
              onClick={() => {
                setMenuOpen(false);
                updatePreferredInputs(addPreferredInput(uids, device.uid));
              }}
            >
              {device.name} <span className="panel-muted">{transportLabel(device.transport)}</span>
            </Button>
          ))}
        </div>
      )}
      {confirming && (
        <ConfirmDialog
          title={`Remove ${confirming.name} from preferred microphones?`}
          body="You can add this microphone again later."
          confirmLabel="Remove"
          destructive
          registry={registry}
          onConfirm={() => {
            setConfirming(null);
            removeNow(confirming.index);
          }}
          onCancel={() => setConfirming(null)}
        />
      )}
      {footer}
    </section>
  );
}
