import { forwardRef, type ButtonHTMLAttributes } from "react";
import "./Button.css";

/**
 * The face a button draws:
 * - "default", "primary", "ghost", "destructive": the main window's controls, of the
 *   control height and sized by `size` and `iconOnly`;
 * - "framed", "framed-primary": the small windows' framed button (popover, widget,
 *   onboarding, upgrade, the settings panels), whose size and spacing its window's class gives;
 * - "bare": none of its own; the caller's class draws it (rows, tiles, chips, links).
 */
export type ButtonVariant = "default" | "primary" | "ghost" | "destructive" | "framed" | "framed-primary" | "bare";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: "default" | "sm";
  iconOnly?: boolean;
}

function faceClasses(variant: ButtonVariant, size: "default" | "sm", iconOnly: boolean): string[] {
  switch (variant) {
    case "bare":
      return [];
    case "framed":
      return ["ui-button-framed"];
    case "framed-primary":
      return ["ui-button-framed", "ui-button-framed-primary"];
    default: {
      const classes = ["ui-button", `ui-button-${variant}`, `ui-button-${size}`];
      if (iconOnly) classes.push("ui-button-icon-only");
      return classes;
    }
  }
}

/** Every button of the pages: a plain button (never a form's submit unless asked) with one of the faces above. */
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", iconOnly = false, className, type = "button", ...rest },
  ref,
) {
  const classes = faceClasses(variant, size, iconOnly);
  if (className) classes.push(className);
  return <button ref={ref} type={type} className={classes.length > 0 ? classes.join(" ") : undefined} {...rest} />;
});
