// The two files a problem report may attach, prepared for preview and zipped for sending.
import { zipSync, strToU8 } from "fflate";
import { isPlainFolderName } from "../exports/FolderNames";
import { meetingDirectory } from "../exports/MeetingFolders";
import { exists, lstat, readTextFile, type FileInfo } from "../host/fs";
import { join } from "../host/path";
import { listMeetings } from "../meetings/MeetingStore";
import { loadSettings } from "../settings/SettingsStore";
import { redactDebugLog } from "./DebugLogRedaction";
import { settingsDiagnostics } from "./SettingsDiagnostics";
import { loadSystemMetadata, type SystemMetadata } from "./SystemMetadata";

export const DIAGNOSTICS_NOT_PREPARED = "Diagnostics could not be prepared.";
export const DEBUG_LOG_MAX_BYTES = 1_048_576;

export interface DiagnosticsEntries {
  "debug.log": string;
  "settings.json": string;
}

export interface PreparedDiagnostics {
  entries: DiagnosticsEntries;
  metadata: SystemMetadata;
}

const notPrepared = () => new Error(DIAGNOSTICS_NOT_PREPARED);

/** The debug log of the newest meeting that has one; null when none has. */
async function newestDebugLog(): Promise<string | null> {
  for (const meeting of await listMeetings()) {
    if (!isPlainFolderName(meeting.folder)) continue;
    const path = await join(await meetingDirectory(meeting.folder, meeting.root_directory), "debug.log");
    let info: FileInfo;
    try {
      info = await lstat(path);
    } catch {
      // Missing (or out of reach): look at the next meeting. A file that is there but
      // cannot be inspected fails the whole preparation.
      if (await exists(path).catch(() => false)) throw notPrepared();
      continue;
    }
    if (!info.isFile || info.isSymlink || info.size > DEBUG_LOG_MAX_BYTES) throw notPrepared();
    let text: string;
    try {
      text = await readTextFile(path);
    } catch {
      throw notPrepared();
    }
    // The file may have grown between the look and the read.
    if (new TextEncoder().encode(text).length > DEBUG_LOG_MAX_BYTES) throw notPrepared();
    return text;
  }
  return null;
}

export async function prepareDiagnostics(): Promise<PreparedDiagnostics> {
  const metadata = loadSystemMetadata();
  const [log, settings] = await Promise.all([newestDebugLog(), loadSettings()]);
  return {
    entries: { "debug.log": redactDebugLog(log), "settings.json": settingsDiagnostics(settings) },
    metadata: await metadata,
  };
}

export function zipDiagnostics(entries: DiagnosticsEntries): Uint8Array {
  return zipSync({ "debug.log": strToU8(entries["debug.log"]), "settings.json": strToU8(entries["settings.json"]) });
}
