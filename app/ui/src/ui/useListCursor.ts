// The keyboard cursor of a list screen: remembered per list, reconciled when the rows
// change, moved by the list commands and by the pointer, and followed by the focus.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import type { CommandRegistry } from "../shortcuts/CommandRegistry";
import { cursorFirst, cursorLast, cursorNext, cursorPrevious, cursorReconcile, type Id } from "./ListCursorMoves";
import type { ListMemory } from "./ListMemory";

export interface ListCursorOptions<T extends Id> {
  ids: readonly T[];
  listKey: string;
  registry: CommandRegistry;
  memory: ListMemory;
  onOpen: (id: T) => void;
  focusRows?: boolean;
  selectFirstOnItems?: boolean;
}

export interface CursorRowProps {
  tabIndex: number;
  "data-cursor": boolean;
  "data-list-key": string;
  "data-cursor-id": string;
  onMouseDown: (event: MouseEvent<HTMLElement>) => void;
  onMouseMove: (event: MouseEvent<HTMLElement>) => void;
}

export function cursorRowSelector(listKey: string, id: Id): string {
  return `[data-list-key="${CSS.escape(listKey)}"][data-cursor-id="${CSS.escape(String(id))}"]`;
}

export function useListCursor<T extends Id>({
  ids,
  listKey,
  registry,
  memory,
  onOpen,
  focusRows = true,
  selectFirstOnItems = true,
}: ListCursorOptions<T>) {
  const [cursor, setCursor] = useState<T | null>(() => {
    const remembered = memory.read(listKey).cursorId as T | null;
    if (remembered !== null && ids.includes(remembered)) return remembered;
    return selectFirstOnItems ? cursorFirst(ids) : null;
  });
  const previous = useRef<readonly T[]>(ids);
  const pendingFocus = useRef(memory.read(listKey).cursorId !== null);
  const latest = useRef({ ids, cursor, onOpen });
  latest.current = { ids, cursor, onOpen };

  useEffect(() => {
    if (previous.current === ids) return;
    const before = previous.current;
    previous.current = ids;
    setCursor((current) => (current === null && !selectFirstOnItems ? null : cursorReconcile(ids, before, current)));
  }, [ids, selectFirstOnItems]);

  useEffect(() => {
    memory.writeCursor(listKey, cursor);
  }, [cursor, listKey, memory]);

  useLayoutEffect(() => {
    if (!pendingFocus.current || cursor === null) return;
    pendingFocus.current = false;
    if (!focusRows) return;
    const row = document.querySelector<HTMLElement>(cursorRowSelector(listKey, cursor));
    if (!row) return;
    row.focus({ preventScroll: true });
    row.scrollIntoView?.({ block: "nearest" });
  });

  const move = useCallback((next: T | null) => {
    pendingFocus.current = true;
    setCursor(next);
  }, []);

  useEffect(() => {
    const moves: Array<[string, (ids: readonly T[], current: T | null) => T | null]> = [
      ["list.cursor-next", cursorNext],
      ["list.cursor-previous", cursorPrevious],
      ["list.cursor-first", (list) => cursorFirst(list)],
      ["list.cursor-last", (list) => cursorLast(list)],
    ];
    const removers = moves.map(([id, step]) =>
      registry.register(id, { run: () => move(step(latest.current.ids, latest.current.cursor)) }),
    );
    removers.push(
      registry.register("list.open", {
        run: () => {
          const { cursor: at, onOpen: open } = latest.current;
          if (at !== null) open(at);
        },
        isAvailable: () => latest.current.cursor !== null,
      }),
    );
    return () => removers.forEach((remove) => remove());
  }, [registry, move]);

  const rowProps = useCallback(
    (id: T): CursorRowProps => ({
      tabIndex: id === cursor ? 0 : -1,
      "data-cursor": id === cursor,
      "data-list-key": listKey,
      "data-cursor-id": String(id),
      onMouseDown: () => move(id),
      onMouseMove: () => {
        if (latest.current.cursor !== id) move(id);
      },
    }),
    [cursor, listKey, move],
  );

  return { cursor, setCursor: move, rowProps };
}
