// The two audio tracks a meeting plays from, when both are still on disk.
import type { PlaybackSource } from "../engine/PlaybackClient";
import { isPlainFolderName } from "../exports/FolderNames";
import { meetingDirectory } from "../exports/MeetingFolders";
import { exists } from "../host/fs";
import { join } from "../host/path";
import type { MeetingRow } from "../meetings/types";

export async function resolvePlaybackSource(
  meeting: Pick<MeetingRow, "folder" | "root_directory" | "audio_deleted_at">,
): Promise<PlaybackSource | null> {
  if (meeting.audio_deleted_at !== null || !isPlainFolderName(meeting.folder)) return null;
  const directory = await meetingDirectory(meeting.folder, meeting.root_directory);
  const mic = await join(directory, "mic.flac");
  if (!(await exists(mic))) return null;
  const system = await join(directory, "system.flac");
  if (!(await exists(system))) return null;
  return { paths: { mic, system } };
}
