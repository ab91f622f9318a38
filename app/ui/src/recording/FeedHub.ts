// What the popover's and the widget's feeds (PopoverFeed, WidgetFeed) use of the hub that
// owns them (WindowFeeds): the hub stands above both and hands itself to them as this.
import type { MicMuteState, PermissionPair } from "../engine/EngineValues";
import type { MicControlSession } from "../engine/MicControlSession";
import type { TrayUpdate } from "./RecordingEnvironment";
import type { RecordingRuntime } from "./RecordingRuntime";

/** The tray icon as the feeding sees it (the icon itself belongs to the tray module). */
export interface TrayView {
  update(update: TrayUpdate & { permissionWarning?: string }): Promise<void>;
}

export interface FeedDependencies {
  runtime(): RecordingRuntime | null;
  micControl(): MicControlSession | null;
  tray(): TrayView | null;
  quit(): Promise<void>;
  /** The update module's status ("available" with its version), when there is one. */
  updateStatus?(): { status: string; version?: string } | null;
  /** Puts the main window back where the user left it. */
  applyMainWindowFrame?(): Promise<void>;
  onError?(message: string): void;
}

export interface FeedHub {
  readonly deps: FeedDependencies;
  permissions: PermissionPair | null;
  /** Why the last start was blocked, until the permissions are granted or the user starts again. */
  startFailure: string | null;
  report(message: string): void;
  muteState(): MicMuteState;
  muted(): boolean;
  refreshPermissions(): Promise<PermissionPair>;
  showMainWindow(): Promise<void>;
  navigate(payload: Record<string, unknown>): Promise<void>;
}
