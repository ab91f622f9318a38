// The user's ordered list of preferred microphones, kept attached to devices whose
// identifiers change between connections.
import type { InputName } from "./Settings";

/** The fields of an audio device record that the preferred list looks at. */
export interface InputDevice {
  uid: string;
  name: string;
  transport: string;
  inputChannels: number;
  isDefaultInput: boolean;
}

export interface PreferredInputRow {
  index: number;
  uid: string;
  name: string;
  transport: string;
  connected: boolean;
  isDefaultInput: boolean;
}

export interface Rebinding {
  from: string;
  to: string;
  name: string;
}

const microphones = (devices: readonly InputDevice[]) => devices.filter((device) => device.inputChannels > 0);

export function preferredInputRows(
  uids: readonly string[],
  devices: readonly InputDevice[],
  names: Readonly<Record<string, InputName>>,
): PreferredInputRow[] {
  const present = microphones(devices);
  return uids.map((uid, index) => {
    const device = present.find((candidate) => candidate.uid === uid);
    return {
      index,
      uid,
      name: device?.name ?? names[uid]?.name ?? "Unavailable microphone",
      transport: device?.transport ?? names[uid]?.transport ?? "",
      connected: device !== undefined,
      isDefaultInput: device?.isDefaultInput ?? false,
    };
  });
}

export function movePreferredInput(list: readonly string[], from: number, to: number): string[] {
  const copy = [...list];
  const inRange = (i: number) => Number.isInteger(i) && i >= 0 && i < copy.length;
  if (!inRange(from) || !inRange(to) || from === to) return copy;
  const [moved] = copy.splice(from, 1);
  copy.splice(to, 0, moved);
  return copy;
}

export function removePreferredInput(list: readonly string[], position: number): string[] {
  const copy = [...list];
  if (Number.isInteger(position) && position >= 0 && position < copy.length) copy.splice(position, 1);
  return copy;
}

export function addPreferredInput(list: readonly string[], uid: string): string[] {
  return list.includes(uid) ? [...list] : [...list, uid];
}

export function rebindPreferredInputs(
  uids: readonly string[],
  devices: readonly InputDevice[],
  names: Readonly<Record<string, InputName>>,
): { uids: string[]; names: Record<string, InputName>; rebound: Rebinding[] } {
  const present = microphones(devices);
  const nextUids = [...uids];
  const nextNames: Record<string, InputName> = { ...names };
  const taken = new Set(uids);
  const rebound: Rebinding[] = [];
  nextUids.forEach((uid, index) => {
    const remembered = names[uid];
    if (remembered === undefined || present.some((device) => device.uid === uid)) return;
    const candidates = present.filter(
      (device) => device.name === remembered.name && device.transport === remembered.transport && !taken.has(device.uid),
    );
    if (candidates.length !== 1) return;
    const to = candidates[0].uid;
    nextUids[index] = to;
    taken.add(to);
    delete nextNames[uid];
    nextNames[to] = remembered;
    rebound.push({ from: uid, to, name: remembered.name });
  });
  return { uids: nextUids, names: nextNames, rebound };
}

export function preferredInputNamesFor(
  uids: readonly string[],
  devices: readonly InputDevice[],
  names: Readonly<Record<string, InputName>>,
): Record<string, InputName> {
  const present = microphones(devices);
  const out: Record<string, InputName> = {};
  for (const uid of uids) {
    const device = present.find((candidate) => candidate.uid === uid);
    if (device) out[uid] = { name: device.name, transport: device.transport };
    else if (names[uid]) out[uid] = names[uid];
  }
  return out;
}

export function reconcilePreferredInputs(
  uids: readonly string[],
  names: Readonly<Record<string, InputName>>,
  devices: readonly InputDevice[],
): { uids: string[]; names: Record<string, InputName>; rebound: Rebinding[]; changed: boolean } {
  const rebind = rebindPreferredInputs(uids, devices, names);
  const nextNames = preferredInputNamesFor(rebind.uids, devices, rebind.names);
  const storedKeys = Object.keys(names);
  const differs =
    storedKeys.length !== Object.keys(nextNames).length ||
    Object.entries(nextNames).some(
      ([uid, entry]) => names[uid]?.name !== entry.name || names[uid]?.transport !== entry.transport,
    );
  return { uids: rebind.uids, names: nextNames, rebound: rebind.rebound, changed: rebind.rebound.length > 0 || differs };
}
