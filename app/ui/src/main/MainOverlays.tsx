// The main window's dialogs over its screens, each loaded the first time it opens.
import { Suspense, type ReactNode } from "react";
import type { MeetingRow } from "../meetings/types";
import type { MuteShortcutView, SettingsModalProps, SettingsTarget } from "../settings/SettingsModal";
import { RenameMeetingDialog, SettingsModal, ShortcutSheet } from "./LazyViews";


export type { MuteShortcutView, SettingsTarget };

export interface MainOverlaysProps {
  renaming: MeetingRow | null;
  onRenameSave(meeting: MeetingRow, title: string): Promise<void>;
  onRenameClose(): void;
  sheetOpen: boolean;
  shortcutOverrides: Readonly<Record<string, string>>;
  onSheetClose(): void;
  onSheetKeyboardSettings(): void;
  /** The command bar, which stacks between the shortcut sheet and the settings. */
  commandBar: ReactNode;
  /** The settings overlay's properties while it is open, else null. */
  settings: SettingsModalProps | null;
}

// Each in its own boundary: one still loading leaves the others on the screen.
export function MainOverlays(props: MainOverlaysProps) {
  const { renaming } = props;
  return (
    <>
      <Suspense fallback={null}>
        {renaming ? <RenameMeetingDialog meeting={renaming} onSave={(title) => props.onRenameSave(renaming, title)} onClose={props.onRenameClose} /> : null}
      </Suspense>
      <Suspense fallback={null}>
        {props.sheetOpen ? (
          <ShortcutSheet overrides={props.shortcutOverrides} onClose={props.onSheetClose} onOpenKeyboardSettings={props.onSheetKeyboardSettings} />
        ) : null}
      </Suspense>
      {props.commandBar}
      <Suspense fallback={null}>{props.settings ? <SettingsModal {...props.settings} /> : null}</Suspense>
    </>
  );
}
