// The open modal dialogs of a document, in stacking order: only the top one takes keys,
// traps Tab, and can be dismissed; each command registry holds the overlay scope and the
// Escape command of its top-most modal.
import type { CommandRegistry } from "../shortcuts/CommandRegistry";
import type { Scope } from "../shortcuts/CommandTable";
import { focusableElements, focusQuietly } from "./Focusable";

export interface ModalEntry {
  panel: HTMLElement;
  registry: CommandRegistry | null;
  scope: Scope;
  /** Called for Escape (`keyboard`) and for presses on the scrim. */
  dismiss(keyboard: boolean): void;
  isBusy(): boolean;
  initialFocus?: () => HTMLElement | null;
}

interface Held {
  entry: ModalEntry;
  remove(): void;
}

interface Open extends ModalEntry {
  returnTo: Element | null;
  dismissing: boolean;
  observer: MutationObserver | null;
}

export class ModalStack {
  private readonly entries: Open[] = [];
  private readonly held = new Map<CommandRegistry, Held>();
  private guardFrame: number | null = null;

  constructor(private readonly document: Document) {
    document.addEventListener("keydown", this.onKeyDown, true);
    document.addEventListener("focusin", this.scheduleGuard);
  }

  get size(): number {
    return this.entries.length;
  }

  top(): ModalEntry | null {
    return this.entries[this.entries.length - 1] ?? null;
  }

  isTop(panel: HTMLElement): boolean {
    return this.top()?.panel === panel;
  }

  open(entry: ModalEntry): void {
    const open: Open = { ...entry, returnTo: this.document.activeElement, dismissing: false, observer: null };
    const inside = this.entries.findIndex((other) => entry.panel.contains(other.panel) && other.panel !== entry.panel);
    if (inside >= 0) this.entries.splice(inside, 0, open);
    else this.entries.push(open);
    this.sync();
    const View = this.document.defaultView;
    if (View?.MutationObserver) {
      open.observer = new View.MutationObserver(this.scheduleGuard);
      open.observer.observe(entry.panel, {
        childList: true,
        subtree: true,
        attributes: true,
        attributeFilter: ["disabled", "hidden", "style", "class", "inert"],
      });
    }
    if (this.isTop(entry.panel)) {
      focusQuietly(entry.initialFocus?.() ?? entry.panel);
      if (!entry.panel.contains(this.document.activeElement)) focusQuietly(entry.panel);
    }
  }

  close(panel: HTMLElement): void {
    const index = this.entries.findIndex((entry) => entry.panel === panel);
    if (index < 0) return;
    const wasTop = index === this.entries.length - 1;
    const [closed] = this.entries.splice(index, 1);
    closed.observer?.disconnect();
    this.sync();
    if (wasTop) this.returnFocus(closed.returnTo);
  }

  /** Dismisses the top modal unless it is busy. */
  dismissTop(keyboard: boolean): void {
    const top = this.entries[this.entries.length - 1];
    if (!top || top.isBusy()) return;
    top.dismissing = true;
    top.dismiss(keyboard);
    if (this.entries.includes(top)) top.dismissing = false;
  }

  private returnFocus(remembered: Element | null): void {
    const top = this.entries[this.entries.length - 1];
    const keep =
      remembered instanceof HTMLElement &&
      remembered.isConnected &&
      (top === undefined || top.panel.contains(remembered));
    const target: HTMLElement | null = keep
      ? (remembered as HTMLElement)
      : top
        ? (focusableElements(top.panel)[0] ?? top.panel)
        : null;
    if (target === null) return;
    const inert = target.closest("[inert]");
    if (inert === null) {
      focusQuietly(target);
      return;
    }
    const View = this.document.defaultView;
    if (!View?.MutationObserver) return;
    const size = this.entries.length;
    const waiting = new View.MutationObserver(() => {
      if (inert.hasAttribute("inert")) return;
      waiting.disconnect();
      if (this.entries.length <= size) focusQuietly(target);
    });
    waiting.observe(inert, { attributes: true, attributeFilter: ["inert"] });
  }

  /** Each registry holds the scope and Escape handler of its top-most modal. */
  private sync(): void {
    const owners = new Map<CommandRegistry, ModalEntry>();
    for (const entry of this.entries) if (entry.registry) owners.set(entry.registry, entry);
    for (const [registry, held] of [...this.held]) {
      if (owners.get(registry) === held.entry) continue;
      held.remove();
      this.held.delete(registry);
    }
    for (const [registry, entry] of owners) {
      if (this.held.has(registry)) continue;
      const popOverlay = registry.pushOverlay(entry.scope);
      const removeHandler = registry.register("overlay.dismiss", { run: () => this.dismissTop(true) });
      this.held.set(registry, {
        entry,
        remove: () => {
          removeHandler();
          popOverlay();
        },
      });
    }
  }

  private readonly onKeyDown = (event: KeyboardEvent): void => {
    const top = this.entries[this.entries.length - 1];
    if (!top) return;
    if (event.key === "Tab") {
      const focusable = focusableElements(top.panel);
      const active = this.document.activeElement;
      const index = focusable.findIndex((element) => element === active);
      const atEdge = event.shiftKey ? index === 0 : index === focusable.length - 1;
      if (focusable.length === 0 || index < 0 || atEdge) {
        event.preventDefault();
        event.stopPropagation();
        const next = focusable.length === 0 ? top.panel : event.shiftKey ? focusable[focusable.length - 1] : focusable[0];
        focusQuietly(next);
      }
      return;
    }
    if (event.key === "Escape" && top.registry === null) {
      if (event.isComposing || event.defaultPrevented) return;
      event.preventDefault();
      event.stopPropagation();
      this.dismissTop(true);
    }
  };

  private readonly scheduleGuard = (): void => {
    const View = this.document.defaultView;
    if (this.guardFrame !== null || !View) return;
    this.guardFrame = View.requestAnimationFrame(() => {
      this.guardFrame = null;
      const top = this.entries[this.entries.length - 1];
      if (!top || top.dismissing || top.panel.contains(this.document.activeElement)) return;
      focusQuietly(focusableElements(top.panel)[0] ?? top.panel);
    });
  };
}

const stacks = new WeakMap<Document, ModalStack>();

export function modalStackFor(document: Document): ModalStack {
  let stack = stacks.get(document);
  if (!stack) {
    stack = new ModalStack(document);
    stacks.set(document, stack);
  }
  return stack;
}
