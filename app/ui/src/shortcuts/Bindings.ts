// The chord each command answers to (the user's override when it parses, else the
// default) and which commands claim the same chord where both could be active.
import type { CommandDefinition, Scope } from "./CommandTable";
import { chordText, parseChordText, type KeyChord } from "./KeyChord";

export type Bindings = ReadonlyMap<string, KeyChord | null>;
export type Overrides = Readonly<Record<string, string>>;

export function effectiveBindings(definitions: readonly CommandDefinition[], overrides: Overrides): Map<string, KeyChord | null> {
  const bindings = new Map<string, KeyChord | null>();
  for (const definition of definitions) {
    const override = overrides[definition.id];
    const parsed = typeof override === "string" ? parseChordText(override) : null;
    bindings.set(definition.id, parsed ?? definition.defaultBinding);
  }
  return bindings;
}

/** Command id → the ids it conflicts with; only commands with at least one partner appear. */
export function bindingConflicts(
  bindings: Bindings,
  definitions: readonly CommandDefinition[],
  scopes?: readonly Scope[],
): Map<string, string[]> {
  const groups = new Map<string, CommandDefinition[]>();
  for (const definition of definitions) {
    const chord = bindings.get(definition.id);
    if (!chord) continue;
    if (scopes && !definition.scopes.some((scope) => scopes.includes(scope))) continue;
    const text = chordText(chord);
    groups.set(text, [...(groups.get(text) ?? []), definition]);
  }
  const conflicts = new Map<string, string[]>();
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    for (const one of group) {
      const partners = group.filter(
        (other) =>
          other !== one &&
          (one.scopes.includes("global") ||
            other.scopes.includes("global") ||
            one.scopes.some((scope) => other.scopes.includes(scope))),
      );
      if (partners.length > 0) conflicts.set(one.id, partners.map((partner) => partner.id));
    }
  }
  return conflicts;
}
