import { forwardRef, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from "react";
import "./TextField.css";

type FieldAttributes = InputHTMLAttributes<HTMLInputElement> & TextareaHTMLAttributes<HTMLTextAreaElement>;

export interface TextFieldProps extends FieldAttributes {
  as?: "input" | "textarea";
  label?: ReactNode;
  labelClassName?: string;
  errorId?: string;
  suffixAction?: ReactNode;
}

export const TextField = forwardRef<HTMLInputElement & HTMLTextAreaElement, TextFieldProps>(function TextField(
  { as = "input", id, label, labelClassName, errorId, suffixAction, className, ...rest },
  ref,
) {
  const describedBy = [rest["aria-describedby"], errorId].filter(Boolean).join(" ") || undefined;
  const invalid = rest["aria-invalid"] ?? (errorId ? true : undefined);
  const fieldProps = {
    ...rest,
    id,
    ref,
    className: ["ui-text-field", className].filter(Boolean).join(" "),
    "aria-describedby": describedBy,
    "aria-invalid": invalid,
  };
  const field = as === "textarea" ? <textarea {...fieldProps} /> : <input {...fieldProps} />;
  return (
    <>
      {label !== undefined ? (
        <label htmlFor={id} className={["ui-text-field-label", labelClassName].filter(Boolean).join(" ")}>
          {label}
        </label>
      ) : null}
      {suffixAction ? (
        <div className="ui-text-field-with-suffix">
          {field}
          {suffixAction}
        </div>
      ) : (
        field
      )}
    </>
  );
});
