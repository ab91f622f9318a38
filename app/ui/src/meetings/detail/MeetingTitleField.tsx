// The meeting's title as an inline field as wide as its text; leaving it renames.
import { forwardRef, useLayoutEffect, useRef, useState } from "react";

export interface MeetingTitleFieldProps {
  value: string;
  onChange(value: string): void;
  onCommit(): void;
  onRevert(): void;
  disabled: boolean;
}

export const MeetingTitleField = forwardRef<HTMLInputElement, MeetingTitleFieldProps>(function MeetingTitleField(props, ref) {
  const measure = useRef<HTMLSpanElement>(null);
  const [width, setWidth] = useState(24);
  useLayoutEffect(() => {
    setWidth(Math.max(24, (measure.current?.offsetWidth ?? 0) + 2));
  }, [props.value]);
  return (
    <span className="meeting-title-field">
      <label htmlFor="meeting-title" className="visually-hidden">
        Meeting title
      </label>
      <span ref={measure} className="meeting-title-measure" aria-hidden="true">
        {props.value}
      </span>
      <input
        id="meeting-title"
        ref={ref}
        dir="auto"
        value={props.value}
        size={Math.max(20, Math.min(props.value.length, 80))}
        style={{ width }}
        disabled={props.disabled}
        onChange={(event) => props.onChange(event.currentTarget.value)}
        onBlur={props.onCommit}
        onKeyDown={(event) => {
          if (event.key === "Enter") event.currentTarget.blur();
          else if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            props.onRevert();
          }
        }}
      />
    </span>
  );
});
