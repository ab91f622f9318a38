// Every window reads the whole record; writers save what they change and tell the others.
import { emit, listen } from "../host";
import { getDatabase } from "../db/LibraryDatabase";
import { mergeDefaultExcludes } from "./DefaultExcludes";
import { readSettings, settingsToRows, type Settings } from "./Settings";

// The default exclusions merged into a library's settings, being written. The shell holds a
// library's first write until its whole check of the file has ended (seconds for a large
// library), while reads are answered at once: a read of the settings answers the merged
// record without waiting for that write, and every later save waits for it, so it never
// lands after (and over) a change the user made meanwhile.
let mergeWrite: Promise<void> | null = null;

export async function loadSettings(): Promise<Settings> {
  const db = await getDatabase();
  const rows = await db.select<{ key: string; value: string | null }>("SELECT key, value FROM settings");
  const read = readSettings(new Map(rows.map((row) => [row.key, row.value])));
  const merged = mergeDefaultExcludes(read);
  if (merged !== read && mergeWrite === null) {
    const writing = writeRows({ excludedBundleIds: merged.excludedBundleIds, defaultExcludesVersion: merged.defaultExcludesVersion })
      .catch((error) => console.error("[settings] the merged default exclusions could not be saved", error))
      .finally(() => {
        if (mergeWrite === writing) mergeWrite = null;
      });
    mergeWrite = writing;
  }
  return merged;
}

/** Writes one row per changed field, in order; a failure leaves the rows before it written. */
export async function saveSettings(patch: Partial<Settings>): Promise<void> {
  if (mergeWrite !== null) await mergeWrite;
  await writeRows(patch);
}

async function writeRows(patch: Partial<Settings>): Promise<void> {
  const rows = settingsToRows(patch);
  if (rows.length === 0) return;
  const db = await getDatabase();
  for (const [key, value] of rows) {
    await db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ($1, $2)", [key, value]);
  }
}

/** Waits for the merged default exclusions to be written (tests, and a caller that must see them stored). */
export async function settingsWritten(): Promise<void> {
  if (mergeWrite !== null) await mergeWrite;
}

export function broadcastSettingsUpdated(patch?: Partial<Settings>): Promise<void> {
  return emit("tolvek:settings-updated", patch ?? {});
}

/** Reloads on every broadcast and hands the result to `apply`; returns the unsubscribe. */
export function onSettingsUpdated(
  loader: () => Promise<Settings>,
  apply: (settings: Settings) => void,
): () => void {
  let stopped = false;
  let unlisten: (() => Promise<void>) | null = null;
  void listen("tolvek:settings-updated", () => {
    loader().then(
      (settings) => {
        if (!stopped) apply(settings);
      },
      () => undefined,
    );
  }).then(
    (stop) => {
      if (stopped) void stop().catch(() => undefined);
      else unlisten = stop;
    },
    () => undefined,
  );
  return () => {
    if (stopped) return;
    stopped = true;
    void unlisten?.().catch(() => undefined);
  };
}
