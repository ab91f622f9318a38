// Every change to a meeting's words or speakers goes through one pipeline: the database
// write, the note files of the meetings it touched, then a reload of the view. Failures
// after the write never undo it; they leave the exports pending and say so.
import { errorText } from "../../shared/errors";

export const TRANSCRIPT_CHANGED = "Transcript changed. Refresh and select the words again.";
export const ALREADY_RESTORED = "This deleted text was already restored or no longer exists.";

export interface SaveResult {
  readyIds: readonly number[];
}

export interface SaverDependencies {
  runMeetingOperation<T>(action: () => Promise<T>): Promise<T>;
  writeExports(ids: readonly number[]): Promise<void>;
  onChanged(): void;
  reload(): Promise<void>;
  /** Remembers the transcript's scroll position; the returned function puts it back. */
  rememberScroll(): () => void;
  /** Clears the "Copied" mark, the error area and the toast. */
  clearMessages(): void;
  setBusy(busy: boolean): void;
  setError(message: string): void;
  setPendingExports(ids: readonly number[]): void;
}

export interface SaveHandlers<T> {
  onSuccess?(result: T): void;
  onDatabaseError?(message: string): void;
  onPartialSuccess?(message: string): void;
}

export class EditSaver {
  private running = false;
  private pending: number[] = [];

  constructor(private readonly deps: SaverDependencies) {}

  get isRunning(): boolean {
    return this.running;
  }

  get pendingExports(): readonly number[] {
    return this.pending;
  }

  /** Resolves once the save has ended however it ended; a second save meanwhile is ignored. */
  async save<T extends SaveResult>(operation: () => Promise<T>, handlers: SaveHandlers<T> = {}): Promise<void> {
    if (this.running) return;
    this.running = true;
    const { deps } = this;
    deps.clearMessages();
    deps.setBusy(true);
    const restoreScroll = deps.rememberScroll();
    let phase: "database" | "export" | "refresh" = "database";
    try {
      await deps.runMeetingOperation(async () => {
        const result = await operation();
        phase = "export";
        this.setPending([...new Set([...this.pending, ...result.readyIds])]);
        await deps.writeExports(this.pending);
        deps.onChanged();
        this.setPending([]);
        phase = "refresh";
        await deps.reload();
        restoreScroll();
        handlers.onSuccess?.(result);
      });
    } catch (error) {
      const message = errorText(error);
      if (phase === "database") {
        handlers.onDatabaseError?.(message);
        if (message === TRANSCRIPT_CHANGED || message === ALREADY_RESTORED) await deps.reload().catch(() => undefined);
      } else {
        handlers.onPartialSuccess?.(message);
        if (phase === "export") deps.onChanged();
        await deps.reload().catch(() => undefined);
        deps.setError(
          phase === "export"
            ? `Saved to database; export failed. Retry export to update the files. ${message}`
            : `Saved to database. The view could not refresh. ${message}`,
        );
      }
    } finally {
      this.running = false;
      deps.setBusy(false);
    }
  }

  /** Writes the pending exports again; they stay pending when that fails. */
  async retryExports(): Promise<void> {
    const ids = this.pending;
    if (ids.length === 0) return;
    await this.deps.writeExports(ids);
    this.deps.onChanged();
    this.setPending([]);
  }

  private setPending(ids: number[]): void {
    this.pending = ids;
    this.deps.setPendingExports(ids);
  }
}
