// The playback speed dialog under the speed button: steps apply at once, typed text when
// the focus leaves the dialog.
import { useEffect, useRef, useState, type FocusEvent } from "react";
import { isValidPlaybackSpeed, stepPlaybackSpeed } from "../settings/PlaybackSpeed";
import { FloatingLayer } from "../ui/FloatingLayer";
import { NumberStepper } from "../ui/NumberStepper";

export interface SpeedPopoverProps {
  open: boolean;
  anchor: HTMLElement | null;
  speed: number;
  ready: boolean;
  onChange(rate: number): void;
  onClose(): void;
}

export function SpeedPopover({ open, anchor, speed, ready, onChange, onClose }: SpeedPopoverProps) {
  const [text, setText] = useState(speed.toFixed(1));
  const committed = useRef(speed);
  committed.current = speed;

  useEffect(() => setText(speed.toFixed(1)), [speed, open]);
  useEffect(() => {
    if (open && !ready) {
      setText(committed.current.toFixed(1));
      onClose();
    }
  }, [open, ready, onClose]);

  const commitTyped = () => {
    const value = Number(text);
    if (text.trim() !== "" && isValidPlaybackSpeed(value) && value !== committed.current) onChange(value);
    else setText(committed.current.toFixed(1));
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    if (event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget)) return;
    commitTyped();
  };

  return (
    <FloatingLayer open={open} anchor={anchor} align="end" onDismiss={() => onClose()}>
      <div role="dialog" aria-label="Playback speed" className="speed-popover" onBlur={onBlur}>
        <label htmlFor="playback-speed-input" className="speed-popover-label">
          Playback speed
        </label>
        <NumberStepper
          inputId="playback-speed-input"
          label="playback speed"
          value={text}
          min={0.5}
          max={3}
          step={0.1}
          unit="×"
          onChange={setText}
          onStep={(direction) => {
            const rate = stepPlaybackSpeed(committed.current, direction);
            setText(rate.toFixed(1));
            if (rate !== committed.current) onChange(rate);
          }}
        />
      </div>
    </FloatingLayer>
  );
}
