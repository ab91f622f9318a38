// The system-wide shortcut of the command `recording.toggle-mic-mute`: registered with
// the shell's global-shortcut service while the user has bound it, toggling the hardware
// mute once per key press however long the key is held.
import { registerShortcut, unregisterShortcut, type ShortcutState } from "../host/globalShortcut";
import type { MicControlSession } from "./MicControlSession";

export const TOGGLE_MIC_MUTE = "recording.toggle-mic-mute";

export interface KeyBinding {
  code: string;
  meta: boolean;
  control: boolean;
  alt: boolean;
  shift: boolean;
}

export interface ShortcutService {
  register(accelerator: string, handler: (state: ShortcutState) => void): Promise<void>;
  unregister(accelerator: string): Promise<void>;
}

export const hostShortcutService: ShortcutService = { register: registerShortcut, unregister: unregisterShortcut };

/** The mute command's binding from the stored bindings, and whether another command claims its chord. */
export type BindingResolver = (stored: Readonly<Record<string, string>>) => { binding: KeyBinding | null; conflict: boolean };

/** Key codes that only modify a chord: never its key. */
export const modifierCodes: ReadonlySet<string> = new Set([
  "Meta",
  "Control",
  "Alt",
  "Shift",
  "MetaLeft",
  "MetaRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "ShiftLeft",
  "ShiftRight",
]);

/** Reads a stored chord text such as "Control+Shift+KeyM"; null when it is not one. */
export function parseChordText(text: string): KeyBinding | null {
  if (text === "" || text.trim() !== text) return null;
  const parts = text.split("+");
  const code = parts.pop() ?? "";
  if (!/^[A-Za-z][A-Za-z0-9]*$/.test(code) || modifierCodes.has(code)) return null;
  const binding: KeyBinding = { code, meta: false, control: false, alt: false, shift: false };
  for (const part of parts) {
    const key = { Meta: "meta", Control: "control", Alt: "alt", Shift: "shift" }[part] as keyof KeyBinding | undefined;
    if (key === undefined || binding[key] === true) return null;
    (binding as unknown as Record<string, boolean>)[key] = true;
  }
  return binding;
}

/** Without the command table: the override of the mute command, which has no default binding. */
export const storedBindingResolver: BindingResolver = (stored) => ({
  binding: typeof stored[TOGGLE_MIC_MUTE] === "string" ? parseChordText(stored[TOGGLE_MIC_MUTE]) : null,
  conflict: false,
});

/** "Super", "Control", "Alt", "Shift" as set, then the key code, joined by "+". */
export function acceleratorText(binding: KeyBinding): string {
  const parts: string[] = [];
  if (binding.meta) parts.push("Super");
  if (binding.control) parts.push("Control");
  if (binding.alt) parts.push("Alt");
  if (binding.shift) parts.push("Shift");
  parts.push(binding.code);
  return parts.join("+");
}

export const NEEDS_MODIFIER = "Use at least one of Control, Option or Command.";
export const REGISTER_FAILED = "Shortcut could not be registered. Choose another shortcut.";
export const UNREGISTER_FAILED = "Shortcut could not be removed. Try again.";

export interface ShortcutStatus {
  binding: KeyBinding | null;
  error: string | null;
}

export interface MicMuteShortcut {
  update(stored: Readonly<Record<string, string>>): Promise<void>;
  setCapturing(on: boolean): Promise<void>;
  status(): ShortcutStatus;
  subscribe(listener: () => void): () => void;
  dispose(): Promise<void>;
}

export function createMicMuteShortcut(
  muteControl: MicControlSession,
  service: ShortcutService = hostShortcutService,
  resolve: BindingResolver = storedBindingResolver,
): MicMuteShortcut {
  let wanted: KeyBinding | null = null;
  let captureDepth = 0;
  let disposed = false;
  let registered: string | null = null;
  let token: object | null = null;
  let publishedBinding: KeyBinding | null = null;
  let publishedError: string | null = null;
  let pendingError: string | null = null;
  let chain: Promise<void> = Promise.resolve();
  let pressed = false;
  let toggling = false;
  const listeners = new Set<() => void>();

  const stopFollowing = muteControl.subscribe(() => {
    toggling = false;
  });

  const onKey = (mine: object, accelerator: string, target: () => string | null) => (state: ShortcutState) => {
    if (mine !== token || accelerator !== target()) return;
    if (state === "Released") {
      pressed = false;
      return;
    }
    if (pressed) return;
    pressed = true;
    if (toggling) return;
    const current = muteControl.state();
    if (!current.canSet) return;
    toggling = true;
    muteControl.setMuted(!current.muted).then(
      () => (toggling = false),
      () => (toggling = false),
    );
  };

  let targetAccelerator: string | null = null;

  const reconcileOnce = async () => {
    const before = { binding: publishedBinding, error: publishedError };
    const target = disposed || captureDepth > 0 ? null : wanted;
    targetAccelerator = target === null ? null : acceleratorText(target);
    publishedError = pendingError;
    if (registered !== null && (registered !== targetAccelerator || token === null)) {
      const old = registered;
      token = null;
      publishedBinding = null;
      try {
        await service.unregister(old);
        registered = null;
      } catch {
        publishedError = UNREGISTER_FAILED;
      }
    }
    if (target !== null && registered === null) {
      const mine = {};
      token = mine;
      pressed = false;
      const accelerator = targetAccelerator as string;
      try {
        await service.register(accelerator, onKey(mine, accelerator, () => targetAccelerator));
        registered = accelerator;
      } catch {
        if (token === mine) token = null;
        publishedError = REGISTER_FAILED;
      }
    }
    publishedBinding = token !== null && registered !== null ? target : null;
    if (!sameBinding(before.binding, publishedBinding) || before.error !== publishedError) {
      for (const listener of [...listeners]) listener();
    }
  };

  const reconcile = () => {
    const next = chain.then(reconcileOnce, reconcileOnce);
    chain = next.catch(() => undefined);
    return next;
  };

  return {
    update(stored) {
      if (disposed) return Promise.resolve();
      const { binding, conflict } = resolve(stored);
      const usable = binding !== null && (binding.control || binding.alt || binding.meta);
      pendingError = binding !== null && !usable ? NEEDS_MODIFIER : null;
      wanted = usable && !conflict ? binding : null;
      return reconcile();
    },
    setCapturing(on) {
      captureDepth = Math.max(0, captureDepth + (on ? 1 : -1));
      return reconcile();
    },
    status: () => ({ binding: publishedBinding, error: publishedError }),
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    async dispose() {
      disposed = true;
      stopFollowing();
      await reconcile();
      listeners.clear();
    },
  };
}

function sameBinding(a: KeyBinding | null, b: KeyBinding | null): boolean {
  if (a === null || b === null) return a === b;
  return acceleratorText(a) === acceleratorText(b);
}
