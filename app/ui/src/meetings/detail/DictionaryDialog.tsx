// A dictionary rule made from selected transcript words, placed beside the selection.
import { useId } from "react";
import type { CommandRegistry } from "../../shortcuts/CommandRegistry";
import type { Rect } from "../../ui/Placement";
import { DictionaryRuleForm } from "./DictionaryRuleForm";
import { PopoverDialog } from "./PopoverDialog";

export interface DictionaryDialogProps {
  rect: Rect;
  selectedText: string;
  registry: CommandRegistry | null;
  saving: boolean;
  error: string | null;
  onSave(source: string, replacement: string): Promise<void> | void;
  onClose(): void;
}

export function DictionaryDialog({ rect, selectedText, registry, saving, error, onSave, onClose }: DictionaryDialogProps) {
  const headingId = useId();
  return (
    <PopoverDialog anchor={rect} labelledBy={headingId} registry={registry} busy={saving} onDismiss={onClose} className="dictionary-dialog">
      <h2 id={headingId}>Add dictionary rule</h2>
      <DictionaryRuleForm initialText={selectedText} error={error} busy={saving} onSave={onSave} onCancel={onClose} />
    </PopoverDialog>
  );
}
