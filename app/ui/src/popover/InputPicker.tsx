import { useEffect, useId, useRef, useState } from "react";
import { BluetoothBadge } from "../ui/BluetoothBadge";
import { Button } from "../ui/Button";
import { isBluetoothTransport } from "../recording/WindowLayout";
import { HeadsetGlyph, MicGlyph } from "../widget/WidgetGlyphs";
import type { PopoverDevice } from "./PopoverModel";

export interface PickerLayout {
  triggerBottom: number;
  listHeight: number;
}

/** The microphone choice: a trigger showing the device and a list under it. */
export function InputPicker({
  label,
  devices,
  value,
  qualifyUsb,
  pending,
  onChoose,
  onLayout,
}: {
  label: string;
  devices: readonly PopoverDevice[];
  value: string;
  qualifyUsb: boolean;
  pending: boolean;
  onChoose(uid: string): void;
  onLayout(layout: PickerLayout | null): void;
}) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();
  const shown = devices.find((device) => device.uid === value);
  const disabled = pending || devices.length === 0;

  useEffect(() => {
    if (!open || trigger.current === null || list.current === null) return onLayout(null);
    onLayout({ triggerBottom: trigger.current.getBoundingClientRect().bottom, listHeight: list.current.scrollHeight });
  }, [open, devices, onLayout]);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const choose = (uid: string) => {
    setOpen(false);
    trigger.current?.focus();
    if (uid !== value) onChoose(uid);
  };
  const transport = shown?.transport.toLowerCase() ?? "";
  return (
    <div className="input-picker">
      <span className="input-picker-label">{label}</span>
      <Button
        ref={trigger}
        variant="framed"
        role="combobox"
        className="input-picker-trigger"
        aria-label={label}
        aria-expanded={open}
        aria-controls={listId}
        aria-disabled={disabled || undefined}
        onClick={() => !disabled && setOpen((was) => !was)}
        onKeyDown={(event) => {
          if (event.key === "Escape" && open) {
            event.stopPropagation();
            setOpen(false);
          }
        }}
      >
        {isBluetoothTransport(shown?.transport) ? <HeadsetGlyph /> : <MicGlyph />}
        <span className="input-picker-name">{shown?.name ?? ""}</span>
        {qualifyUsb && transport.startsWith("usb") && <span className="input-picker-qualifier">USB</span>}
      </Button>
      {isBluetoothTransport(shown?.transport) && <BluetoothBadge />}
      {open && (
        <ul ref={list} id={listId} role="listbox" className="input-picker-list" aria-label={label}>
          {devices.map((device) => (
            <li
              key={device.uid}
              role="option"
              aria-selected={device.uid === value}
              className={`input-picker-option${device.uid === value ? " selected" : ""}`}
              onClick={() => choose(device.uid)}
            >
              {device.name}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
