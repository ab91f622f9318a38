// The window's command registry and the chords in effect, for every view below the shell.
import { createContext, useContext, useEffect, useRef, useSyncExternalStore } from "react";
import type { Bindings } from "./Bindings";
import { CommandRegistry, type CommandHandler } from "./CommandRegistry";
import type { KeyChord } from "./KeyChord";

export interface Shortcuts {
  registry: CommandRegistry;
  bindings: Bindings;
}

const fallback: Shortcuts = { registry: new CommandRegistry(), bindings: new Map() };

export const ShortcutContext = createContext<Shortcuts>(fallback);

export const useShortcuts = (): Shortcuts => useContext(ShortcutContext);

export const useRegistry = (): CommandRegistry => useContext(ShortcutContext).registry;

export function useBinding(id: string | undefined): KeyChord | null {
  const { bindings } = useContext(ShortcutContext);
  return id === undefined ? null : (bindings.get(id) ?? null);
}

/**
 * Registers `handler` for command `id` while mounted (and while `enabled`). The handler is
 * read at call time, so it always sees the latest state without re-registering.
 */
export function useCommand(id: string, handler: CommandHandler, enabled = true, registry?: CommandRegistry): void {
  const own = useRegistry();
  const target = registry ?? own;
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    return target.register(id, {
      run: () => latest.current.run(),
      isAvailable: () => latest.current.isAvailable?.() ?? true,
    });
  }, [id, enabled, target]);
}

/** Re-renders when handlers or overlays change (for views that show availability). */
export function useRegistryVersion(registry: CommandRegistry): number {
  const version = useRef(0);
  return useSyncExternalStore(
    (notify) =>
      registry.subscribe(() => {
        version.current++;
        notify();
      }),
    () => version.current,
  );
}
