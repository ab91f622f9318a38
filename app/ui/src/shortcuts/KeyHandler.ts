// The main window's one key-down listener: the single available command whose chord the
// key matches in the active scopes runs; anything else is left to the page.
import { bindingConflicts, effectiveBindings, type Overrides } from "./Bindings";
import type { Scope } from "./CommandTable";
import type { CommandRegistry } from "./CommandRegistry";
import { eventMatchesChord, isEditableTarget } from "./KeyChord";

export interface KeyDownLike {
  code: string;
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat: boolean;
  isComposing?: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

/** Returns whether a command ran. */
export function handleCommandKey(
  event: KeyDownLike,
  registry: CommandRegistry,
  navigationScope: Scope,
  overrides: Overrides,
): boolean {
  if (event.repeat) return false;
  const scopes = registry.activeScopes(navigationScope);
  const actions = registry.actions(scopes).filter((action) => !action.definition.systemWide);
  const bindings = effectiveBindings(registry.definitions, overrides);
  const conflicts = bindingConflicts(bindings, registry.definitions, scopes);
  const matching = actions.filter((action) => {
    const chord = bindings.get(action.definition.id);
    return chord ? eventMatchesChord(event, chord) : false;
  });
  if (matching.length !== 1) return false;
  const [action] = matching;
  const { definition } = action;
  const editable = isEditableTarget(event.target);
  const plainKey = !event.metaKey && !event.ctrlKey && !event.altKey && !event.shiftKey;
  const onButton = event.target instanceof HTMLButtonElement && plainKey && (event.code === "Space" || event.code === "Enter");
  if (
    !action.available ||
    (editable && !definition.allowInEditable) ||
    onButton ||
    (definition.allowInButton && editable) ||
    conflicts.has(definition.id)
  ) {
    return false;
  }
  event.preventDefault();
  action.run();
  return true;
}
