import type { MouseEvent, ReactNode } from "react";
import "./MenuOption.css";

export interface MenuOptionProps {
  as?: "div" | "li" | "button";
  role?: string;
  id?: string;
  active?: boolean;
  selected?: boolean;
  disabled?: boolean;
  secondary?: ReactNode;
  onChoose?: () => void;
  onClick?: (event: MouseEvent<HTMLElement>) => void;
  onMouseDown?: (event: MouseEvent<HTMLElement>) => void;
  onMouseMove?: (event: MouseEvent<HTMLElement>) => void;
  className?: string;
  title?: string;
  "aria-label"?: string;
  children: ReactNode;
}

export function MenuOption({
  as = "div",
  role,
  id,
  active,
  selected,
  disabled,
  secondary,
  onChoose,
  onClick,
  className,
  children,
  ...rest
}: MenuOptionProps) {
  const classes = ["ui-menu-option"];
  if (active) classes.push("ui-menu-option-active");
  if (selected) classes.push("ui-menu-option-selected");
  if (disabled) classes.push("ui-menu-option-disabled");
  if (className) classes.push(className);
  const Element = as;
  return (
    <Element
      {...rest}
      id={id}
      role={role}
      className={classes.join(" ")}
      aria-selected={role === "option" && selected !== undefined ? selected : undefined}
      aria-disabled={disabled || undefined}
      {...(as === "button" ? { type: "button" as const, disabled } : {})}
      onClick={(event: MouseEvent<HTMLElement>) => {
        onClick?.(event);
        if (!disabled) onChoose?.();
      }}
    >
      <span className="ui-menu-option-content">{children}</span>
      {secondary !== undefined ? <span className="ui-menu-option-secondary">{secondary}</span> : null}
    </Element>
  );
}

/** A menu item: a button with the menu item role. */
export function MenuItem(props: Omit<MenuOptionProps, "as" | "role">) {
  return <MenuOption {...props} as="button" role="menuitem" />;
}
