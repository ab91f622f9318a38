// Screens register what a command does while they are shown; the newest handler of an id
// runs. Open overlays narrow the active scopes to their own.
import { commandTable, type CommandDefinition, type Scope } from "./CommandTable";

export interface CommandHandler {
  run(): void;
  isAvailable?(): boolean;
}

export interface Action {
  definition: CommandDefinition;
  run(): void;
  available: boolean;
}

export class CommandRegistry {
  private readonly handlers = new Map<string, CommandHandler[]>();
  private readonly overlays: Array<{ scope: Scope }> = [];
  private readonly listeners = new Set<() => void>();
  private readonly byId: Map<string, CommandDefinition>;

  constructor(readonly definitions: readonly CommandDefinition[] = commandTable) {
    this.byId = new Map(definitions.map((definition) => [definition.id, definition]));
  }

  register(id: string, handler: CommandHandler): () => void {
    const stack = this.handlers.get(id) ?? [];
    stack.push(handler);
    this.handlers.set(id, stack);
    this.notify();
    return () => {
      const current = this.handlers.get(id);
      const index = current?.lastIndexOf(handler) ?? -1;
      if (current === undefined || index < 0) return;
      current.splice(index, 1);
      this.notify();
    };
  }

  pushOverlay(scope: Scope): () => void {
    const entry = { scope };
    this.overlays.push(entry);
    this.notify();
    return () => {
      const index = this.overlays.lastIndexOf(entry);
      if (index < 0) return;
      this.overlays.splice(index, 1);
      this.notify();
    };
  }

  get overlay(): Scope | null {
    return this.overlays[this.overlays.length - 1]?.scope ?? null;
  }

  /** While an overlay is open only its scope; else the navigation scope and "global". */
  activeScopes(navigationScope: Scope): Scope[] {
    const overlay = this.overlay;
    return overlay !== null ? [overlay] : [navigationScope, "global"];
  }

  private joined(definition: CommandDefinition): Action | null {
    const stack = this.handlers.get(definition.id);
    const top = stack?.[stack.length - 1];
    if (top === undefined) return null;
    let available = true;
    try {
      available = top.isAvailable ? top.isAvailable() : true;
    } catch {
      available = false;
    }
    return { definition, run: () => top.run(), available };
  }

  actions(scopes: readonly Scope[]): Action[] {
    const found: Action[] = [];
    for (const definition of this.definitions) {
      if (!definition.scopes.some((scope) => scopes.includes(scope))) continue;
      const action = this.joined(definition);
      if (action) found.push(action);
    }
    return found;
  }

  action(id: string): Action | null {
    const definition = this.byId.get(id);
    return definition ? this.joined(definition) : null;
  }

  definition(id: string): CommandDefinition | undefined {
    return this.byId.get(id);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
