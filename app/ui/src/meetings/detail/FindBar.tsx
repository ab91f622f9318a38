// Find in transcript: the query, the match count, and stepping through the matches.
import { forwardRef, useImperativeHandle, useRef, type KeyboardEvent } from "react";
import { Button } from "../../ui/Button";
import { Icon } from "../../ui/Icon";
import { Tooltip } from "../../ui/Tooltip";
import "./FindBar.css";

export interface FindBarHandle {
  focus(): void;
}

export interface FindBarProps {
  query: string;
  onQueryChange(query: string): void;
  current: number;
  total: number;
  onNext(): void;
  onPrevious(): void;
  onClose(): void;
}

/** "<n> of <total>", where n counts from 1 (0 before a match is chosen), or "No matches". */
export function findCountText(current: number, total: number): string {
  if (total === 0) return "No matches";
  const shown = Math.min(current, total - 1);
  return `${shown + 1} of ${total}`;
}

export const FindBar = forwardRef<FindBarHandle, FindBarProps>(function FindBar(props, ref) {
  const input = useRef<HTMLInputElement>(null);
  useImperativeHandle(ref, () => ({ focus: () => input.current?.focus() }), []);
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === "ArrowDown" || (event.key === "Enter" && !event.shiftKey)) {
      event.preventDefault();
      props.onNext();
    } else if (event.key === "ArrowUp" || (event.key === "Enter" && event.shiftKey)) {
      event.preventDefault();
      props.onPrevious();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      props.onClose();
    }
  };
  const none = props.total === 0;
  return (
    <div role="search" className="find-bar">
      <Icon name="search" />
      <label htmlFor="find-in-transcript" className="visually-hidden">
        Find in transcript
      </label>
      <input
        id="find-in-transcript"
        ref={input}
        value={props.query}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellCheck={false}
        onChange={(event) => props.onQueryChange(event.currentTarget.value)}
        onKeyDown={onKeyDown}
      />
      <span className="find-count" aria-live="polite">
        {findCountText(props.current, props.total)}
      </span>
      <Tooltip label="Previous match" action="meeting.find-previous">
        <Button size="sm" variant="ghost" iconOnly aria-label="Previous match" disabled={none} onClick={props.onPrevious}>
          ↑
        </Button>
      </Tooltip>
      <Tooltip label="Next match" action="meeting.find-next">
        <Button size="sm" variant="ghost" iconOnly aria-label="Next match" disabled={none} onClick={props.onNext}>
          ↓
        </Button>
      </Tooltip>
      <Tooltip label="Close find" action="overlay.dismiss">
        <Button size="sm" variant="ghost" iconOnly aria-label="Close find" onClick={props.onClose}>
          ×
        </Button>
      </Tooltip>
    </div>
  );
});
