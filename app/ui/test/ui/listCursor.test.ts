// Keyboard cursor moves over a list's ids, and what the list memory keeps between visits.
import { describe, expect, it } from "vitest";
import { cursorFirst, cursorLast, cursorNext, cursorPrevious, cursorReconcile } from "../../src/ui/ListCursorMoves";
import { ListMemory } from "../../src/ui/ListMemory";

const ids = [10, 20, 30];

describe("cursor moves", () => {
  it.each([
    ["first", () => cursorFirst(ids), 10],
    ["first of nothing", () => cursorFirst([]), null],
    ["last", () => cursorLast(ids), 30],
    ["last of nothing", () => cursorLast([]), null],
    ["next from the middle", () => cursorNext(ids, 20), 30],
    ["next from the last stays", () => cursorNext(ids, 30), 30],
    ["next without cursor goes first", () => cursorNext(ids, null), 10],
    ["next from an unknown id goes first", () => cursorNext(ids, 99), 10],
    ["next on no list", () => cursorNext(null, 10), null],
    ["previous from the middle", () => cursorPrevious(ids, 20), 10],
    ["previous from the first stays", () => cursorPrevious(ids, 10), 10],
    ["previous without cursor goes last", () => cursorPrevious(ids, null), 30],
    ["previous from an unknown id goes last", () => cursorPrevious(ids, 99), 30],
    ["previous on no list", () => cursorPrevious(null, 10), null],
  ])("%s", (_name, move, expected) => {
    expect(move()).toBe(expected);
  });

  it.each([
    ["keeps a surviving id", [30, 10], ids, 10, 10],
    ["empty list", [], ids, 20, null],
    ["no cursor takes the first", [30, 10], ids, null, 30],
    ["a vanished id moves to the next survivor", [10, 30], ids, 20, 30],
    ["else to the nearest one before it", [10], ids, 30, 10],
    ["an id never seen, with nothing in common", [40], ids, 99, null],
  ])("reconcile: %s", (_name, now, before, current, expected) => {
    expect(cursorReconcile(now, before, current)).toBe(expected);
  });
});

describe("list memory", () => {
  it("reads a missing key as empty and keeps sort and cursor apart", () => {
    const memory = new ListMemory();
    expect(memory.read("meetings")).toEqual({ scrollTop: 0, cursorId: null, sort: null });
    memory.writeSort("meetings", { column: "title", direction: "ascending" });
    memory.writeCursor("meetings", 7, 240);
    memory.writeCursor("meetings", 8);
    expect(memory.read("meetings")).toEqual({ scrollTop: 240, cursorId: 8, sort: { column: "title", direction: "ascending" } });
    memory.writeSort("meetings", null);
    expect(memory.read("meetings")).toEqual({ scrollTop: 240, cursorId: 8, sort: null });
    expect(memory.read("speakers")).toEqual({ scrollTop: 0, cursorId: null, sort: null });
  });
});
