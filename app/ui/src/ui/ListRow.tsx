import type { HTMLAttributes, MouseEvent, ReactNode } from "react";
import "./ListRow.css";

export interface ListRowProps {
  rootAs?: "div" | "button";
  className?: string;
  wrapperProps?: HTMLAttributes<HTMLDivElement>;
  rowProps?: HTMLAttributes<HTMLElement> & Record<`data-${string}`, string | number | boolean | undefined>;
  onOpen?: () => void;
  trailingAction?: ReactNode;
  children: ReactNode;
}

export function ListRow({ rootAs = "div", className, wrapperProps, rowProps = {}, onOpen, trailingAction, children }: ListRowProps) {
  const classes = ["ui-list-row", className].filter(Boolean).join(" ");
  const onClick = (event: MouseEvent<HTMLElement>) => {
    (rowProps.onClick as ((event: MouseEvent<HTMLElement>) => void) | undefined)?.(event);
    if (!event.defaultPrevented) onOpen?.();
  };
  if (rootAs === "button") {
    return (
      <>
        <button type="button" {...rowProps} className={classes} onClick={onClick}>
          {children}
        </button>
        {trailingAction}
      </>
    );
  }
  return (
    <div {...wrapperProps} className={["ui-list-row-wrap", wrapperProps?.className].filter(Boolean).join(" ")}>
      {onOpen ? (
        <button type="button" {...rowProps} className={classes} onClick={onClick}>
          {children}
        </button>
      ) : (
        children
      )}
      {trailingAction}
    </div>
  );
}
