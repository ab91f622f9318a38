import { useId, useRef, type ReactNode } from "react";
import type { CommandRegistry } from "../shortcuts/CommandRegistry";
import { Button } from "./Button";
import { ErrorText } from "./ErrorText";
import { ModalShell } from "./ModalShell";
import { modalStackFor } from "./ModalStack";

export interface ConfirmDialogProps {
  title: string;
  body: ReactNode;
  children?: ReactNode;
  confirmLabel: string;
  destructive?: boolean;
  busy?: boolean;
  error?: string | null;
  onConfirm: () => void;
  onCancel: () => void;
  registry?: CommandRegistry | null;
}

export function ConfirmDialog({
  title,
  body,
  children,
  confirmLabel,
  destructive = false,
  busy = false,
  error,
  onConfirm,
  onCancel,
  registry = null,
}: ConfirmDialogProps) {
  const headingId = useId();
  const confirm = useRef<HTMLButtonElement>(null);
  const cancel = () => {
    // The same road as Escape: the registry's dismissal of the top modal.
    const action = registry?.action("overlay.dismiss");
    if (action) action.run();
    else modalStackFor(document).dismissTop(true);
  };
  return (
    <ModalShell
      role="alertdialog"
      labelledBy={headingId}
      onDismiss={onCancel}
      registry={registry}
      busy={busy}
      initialFocus={confirm}
      scrimClassName="modal-scrim confirm-dialog-scrim"
      panelClassName={destructive ? "modal-panel confirm-dialog-delete" : "modal-panel"}
    >
      <h2 id={headingId}>{title}</h2>
      <p className="confirm-dialog-body">{body}</p>
      {children}
      {error ? <ErrorText>{error}</ErrorText> : null}
      <div className="modal-footer">
        <Button onClick={cancel} disabled={busy}>
          Cancel
        </Button>
        <Button ref={confirm} variant={destructive ? "destructive" : "primary"} onClick={onConfirm} disabled={busy}>
          {confirmLabel}
        </Button>
      </div>
    </ModalShell>
  );
}
