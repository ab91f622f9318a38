// The Cancel and Save row at the foot of a small form dialog.
import { Button } from "./Button";

export function FormActions({ busy, onCancel, saveLabel = "Save" }: { busy: boolean; onCancel(): void; saveLabel?: string }) {
  return (
    <div className="form-actions">
      <Button type="button" disabled={busy} onClick={onCancel}>
        Cancel
      </Button>
      <Button type="submit" variant="primary" disabled={busy}>
        {saveLabel}
      </Button>
    </div>
  );
}
