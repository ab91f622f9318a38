// One key listener for the window; the registry decides what runs in the current scope.
import { useEffect, useMemo } from "react";
import { effectiveBindings } from "../shortcuts/Bindings";
import type { CommandRegistry } from "../shortcuts/CommandRegistry";
import type { Scope } from "../shortcuts/CommandTable";
import { handleCommandKey } from "../shortcuts/KeyHandler";

export function useWindowKeys(registry: CommandRegistry, scope: Scope, overrides: Readonly<Record<string, string>>) {
  const bindings = useMemo(() => effectiveBindings(registry.definitions, overrides), [registry, overrides]);
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.isComposing) return;
      handleCommandKey(event, registry, scope, overrides);
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [registry, scope, overrides]);
  return bindings;
}
