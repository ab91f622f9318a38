import { forwardRef, type InputHTMLAttributes, type KeyboardEvent, type ReactNode } from "react";
import { Icon } from "./Icon";
import "./SearchField.css";

export interface SearchFieldProps {
  value: string;
  onChange: (value: string) => void;
  onEscape?: () => void;
  escapeBehavior?: "field" | "caller";
  inputProps?: InputHTMLAttributes<HTMLInputElement>;
  wrapper?: "div" | "label";
  wrap?: boolean;
  icon?: ReactNode | null;
  before?: ReactNode;
  trailing?: ReactNode;
  className?: string;
}

export const SearchField = forwardRef<HTMLInputElement, SearchFieldProps>(function SearchField(
  { value, onChange, onEscape, escapeBehavior = "field", inputProps = {}, wrapper = "div", wrap = true, icon, before, trailing, className },
  ref,
) {
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    const composing = event.nativeEvent.isComposing;
    if (escapeBehavior === "field" && event.key === "Escape" && !composing && value !== "") {
      event.preventDefault();
      event.stopPropagation();
      onChange("");
      return;
    }
    inputProps.onKeyDown?.(event);
    if (event.key === "Escape" && !event.defaultPrevented && !composing) onEscape?.();
  };
  const input = (
    <input
      type="search"
      {...inputProps}
      ref={ref}
      value={value}
      autoCorrect="off"
      autoCapitalize="off"
      spellCheck={false}
      onChange={(event) => onChange(event.currentTarget.value)}
      onKeyDown={onKeyDown}
    />
  );
  if (!wrap) return input;
  const Wrapper = wrapper;
  return (
    <Wrapper className={["search-field", className].filter(Boolean).join(" ")}>
      {icon === undefined ? <Icon name="search" /> : icon}
      {before}
      {input}
      {trailing}
    </Wrapper>
  );
});

/** List screens: Escape clears the query, or leaves the empty field for the list. */
export function searchEscape(
  event: KeyboardEvent<HTMLInputElement>,
  query: string,
  setQuery: (value: string) => void,
  focusList: () => void,
): void {
  if (event.key !== "Escape" || event.nativeEvent.isComposing) return;
  event.preventDefault();
  event.stopPropagation();
  if (query !== "") setQuery("");
  else {
    event.currentTarget.blur();
    focusList();
  }
}
