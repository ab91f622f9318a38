// The main window's one update controller, and what the rest of the page reads of it: the
// About page's state, the tray popover's offer, and the recorder's changes that may lift
// or impose the block on installing.
import { useSyncExternalStore } from "react";
import { UpdateController, type UpdateState } from "./UpdateController";

let controller: UpdateController | null = null;

export function applicationUpdates(): UpdateController {
  controller ??= new UpdateController();
  return controller;
}

/** The shell's part: automatic checks follow the setting after every settings reload. */
export function applyUpdateSettings(settings: { autoCheckUpdates: boolean }, updates = applicationUpdates()): void {
  updates.configure(settings.autoCheckUpdates);
}

/** Recomputes the block on every change of the recording runtime; returns the way to stop. */
export function followRecordingRuntime(runtime: { subscribe(listener: () => void): () => void }, updates = applicationUpdates()): () => void {
  return runtime.subscribe(() => void updates.refreshRuntime());
}

/** What the tray popover announces: the version of an available update, else nothing. */
export function trayUpdateStatus(updates = applicationUpdates()): { status: string; version?: string } {
  const state = updates.snapshot();
  return state.status === "available" ? { status: state.status, version: state.version } : { status: state.status };
}

export function useUpdateState(updates = applicationUpdates()): UpdateState {
  return useSyncExternalStore(
    (notify) => updates.subscribe(notify),
    () => updates.snapshot(),
  );
}
