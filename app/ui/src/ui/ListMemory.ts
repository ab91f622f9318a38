// What each list remembers while the application runs: scroll offset, cursor and sort.
export interface SortState<C extends string = string> {
  column: C;
  direction: "ascending" | "descending";
}

export interface ListMemoryEntry {
  scrollTop: number;
  cursorId: number | string | null;
  sort: SortState | null;
}

const empty: ListMemoryEntry = { scrollTop: 0, cursorId: null, sort: null };

export class ListMemory {
  private readonly entries = new Map<string, ListMemoryEntry>();

  read(key: string): ListMemoryEntry {
    return { ...(this.entries.get(key) ?? empty) };
  }

  /** Keeps the stored sort. */
  writeCursor(key: string, cursorId: number | string | null, scrollTop = this.read(key).scrollTop): void {
    this.entries.set(key, { ...this.read(key), cursorId, scrollTop });
  }

  /** Keeps scroll and cursor. */
  writeSort(key: string, sort: SortState | null): void {
    this.entries.set(key, { ...this.read(key), sort });
  }
}
