import { forwardRef, type ButtonHTMLAttributes } from "react";
import "./Button.css";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "default" | "primary" | "ghost" | "destructive";
  size?: "default" | "sm";
  iconOnly?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", iconOnly = false, className, type = "button", ...rest },
  ref,
) {
  const classes = ["ui-button", `ui-button-${variant}`, `ui-button-${size}`];
  if (iconOnly) classes.push("ui-button-icon-only");
  if (className) classes.push(className);
  return <button ref={ref} type={type} className={classes.join(" ")} {...rest} />;
});
