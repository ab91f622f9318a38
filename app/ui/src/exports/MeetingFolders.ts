// Where meeting folders live and how they are named and renamed.
import { recordingsDirectory, getDatabase } from "../db/LibraryDatabase";
import { exists, readDir, rename } from "../host/fs";
import { revealItemInDir } from "../host/opener";
import { join } from "../host/path";
import { getMeeting, setFolder, setMeetingRootDirectories, setTitle } from "../meetings/MeetingStore";
import type { MeetingRow } from "../meetings/types";
import { loadSettings } from "../settings/SettingsStore";
import { folderName, isPlainFolderName, sameFolderName } from "./FolderNames";
import { localDate } from "./LocalTime";

export const INVALID_FOLDER = "Meeting folder is invalid.";

/** The folder new meetings go into: the export directory setting, else the default root. */
export async function exportDirectory(): Promise<string> {
  return (await loadSettings()).exportDirectory ?? (await recordingsDirectory());
}

export async function meetingRoot(rootDirectory: string | null): Promise<string> {
  return rootDirectory !== null && rootDirectory.startsWith("/") ? rootDirectory : recordingsDirectory();
}

export async function meetingDirectory(folder: string, rootDirectory: string | null): Promise<string> {
  if (!isPlainFolderName(folder)) throw new Error(INVALID_FOLDER);
  return join(await meetingRoot(rootDirectory), folder);
}

/** The root to record for a new meeting: null when it is the default root. */
export async function newMeetingRoot(): Promise<string | null> {
  const [chosen, fallback] = await Promise.all([exportDirectory(), recordingsDirectory()]);
  return chosen === fallback ? null : chosen;
}

/** Entry names of a folder; none when it cannot be read. */
export async function entryNames(folder: string): Promise<string[]> {
  try {
    return (await readDir(folder)).map((entry) => entry.name);
  } catch {
    return [];
  }
}

async function allFolders(): Promise<string[]> {
  const db = await getDatabase();
  return (await db.select<{ folder: string }>("SELECT folder FROM meetings")).map((row) => row.folder);
}

export async function planFolder(startedAt: string, prefill: string): Promise<string> {
  const target = await exportDirectory();
  const [folders, entries] = await Promise.all([allFolders(), entryNames(target)]);
  return folderName(localDate(startedAt), prefill, [...folders, ...entries]);
}

/**
 * The root's entries less the meeting's own folder and note. Where the folder is not listed
 * by its own name but by a name of another case or Unicode form (a disk that folds them, or a
 * sync tool that decomposed it), that entry is the folder: counting it would make a meeting
 * collide with itself.
 */
function ownLeftOut(folder: string, entries: string[]): string[] {
  const own = new Set([folder, `${folder}.md`]);
  const listed = entries.includes(folder);
  return entries.filter(
    (name) => !own.has(name) && (listed || !(sameFolderName(name, folder) || sameFolderName(name, `${folder}.md`))),
  );
}

export async function renameFolder(meetingId: number, title: string): Promise<string> {
  const meeting = await getMeeting(meetingId);
  if (meeting === undefined) return "";
  const root = await meetingRoot(meeting.root_directory);
  const current = await meetingDirectory(meeting.folder, meeting.root_directory);
  const others = (await getDatabase()).select<{ folder: string }>("SELECT folder FROM meetings WHERE id <> $1", [meetingId]);
  const inUse = [...(await others).map((row) => row.folder), ...ownLeftOut(meeting.folder, await entryNames(root))];
  const next = folderName(localDate(meeting.started_at), title, inUse);
  if (next === meeting.folder) return next;
  const moved = await join(root, next);
  if (await exists(current)) await rename(current, moved);
  const oldNote = await join(moved, `${meeting.folder}.md`);
  if (await exists(oldNote)) await rename(oldNote, await join(moved, `${next}.md`));
  await setFolder(meetingId, next);
  return next;
}

export async function renameMeeting(meetingId: number, title: string): Promise<string> {
  await setTitle(meetingId, title);
  return renameFolder(meetingId, title);
}

const comparable = (name: string) => name.normalize("NFD").toLocaleLowerCase("en-US");

/**
 * Meetings made before roots were recorded whose folder lies only in the export directory.
 * A discarded meeting is never one of them: its folder went when it was discarded, so a
 * folder of that name in the export directory (a meeting another computer synced there on
 * the same day under the same title) is someone else's, and taking it as the discard's root
 * would have the upkeep delete it.
 */
export async function discoverMeetingRoots(): Promise<number> {
  const db = await getDatabase();
  const meetings = (await db.select<Pick<MeetingRow, "id" | "folder">>(
    "SELECT id, folder FROM meetings WHERE root_directory IS NULL AND status <> 'discarded'",
  )).filter((meeting) => isPlainFolderName(meeting.folder));
  if (meetings.length === 0) return 0;
  const [target, fallback] = await Promise.all([exportDirectory(), recordingsDirectory()]);
  if (target === fallback || !target.startsWith("/")) return 0;
  const [inDefault, inTarget] = await Promise.all(
    [fallback, target].map(async (folder) => new Set((await entryNames(folder)).map(comparable))),
  );
  const found = meetings.filter((meeting) => !inDefault.has(comparable(meeting.folder)) && inTarget.has(comparable(meeting.folder)));
  await setMeetingRootDirectories(found.map((meeting) => ({ id: meeting.id, root: target })));
  return found.length;
}

/** Shows a meeting's folder in the file manager. */
export const revealMeetingFolder = (path: string): Promise<void> => revealItemInDir(path);
