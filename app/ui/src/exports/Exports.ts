// The meeting's note "<folder>.md" and transcript.json, written into its folder.
import { storedTimeMs } from "../db/time";
import { exists, mkdir, readTextFile, rename, stat, writeTextFile } from "../host/fs";
import { writeClipboardText } from "../host/clipboard";
import { homeDir, join } from "../host/path";
import { errorText } from "../shared/errors";
import { listMeetings, loadMeetingDetail, speakerName } from "../meetings/MeetingStore";
import type { MeetingDetail, MeetingRow } from "../meetings/types";
import { parseJson } from "../meetings/Words";
import { isPlainFolderName } from "./FolderNames";
import { localDate, localTime } from "./LocalTime";
import { headingText, transcriptMarkdown } from "./Markdown";
import { INVALID_FOLDER, meetingDirectory, meetingRoot, renameMeeting } from "./MeetingFolders";
import { buildNote, newNoteBody, parseNote, type OwnedValues } from "./NoteFile";

const appShortNames: Record<string, string> = {
  "us.zoom.xos": "zoom",
  "com.microsoft.teams": "teams",
  "com.microsoft.teams2": "teams",
  "com.google.Chrome": "chrome",
  "com.tinyspeck.slackmacgap": "slack",
  "com.apple.Safari": "safari",
  // The same applications' Linux desktop entry ids: native packages and Flatpak.
  "us.zoom.Zoom": "zoom",
  Zoom: "zoom",
  zoom: "zoom",
  "com.microsoft.Teams": "teams",
  teams: "teams",
  "teams-for-linux": "teams",
  "com.github.IsmaelMartinez.teams_for_linux": "teams",
  "google-chrome": "chrome",
  "google-chrome-beta": "chrome",
  "google-chrome-stable": "chrome",
  "com.slack.Slack": "slack",
  slack: "slack",
};

export interface ExportPaths {
  directory: string;
  markdownPath: string;
  jsonPath: string;
}

export async function exportPaths(meeting: Pick<MeetingRow, "folder" | "root_directory">): Promise<ExportPaths> {
  if (!isPlainFolderName(meeting.folder)) throw new Error(INVALID_FOLDER);
  const directory = await meetingDirectory(meeting.folder, meeting.root_directory);
  return {
    directory,
    markdownPath: await join(directory, `${meeting.folder}.md`),
    jsonPath: await join(directory, "transcript.json"),
  };
}

async function audioFolder(meeting: MeetingRow): Promise<string> {
  const path = `${(await meetingRoot(meeting.root_directory)).replace(/\/+$/, "")}/${meeting.folder}`;
  const home = (await homeDir()).replace(/\/+$/, "");
  return path === home || path.startsWith(`${home}/`) ? `~${path.slice(home.length)}` : path;
}

async function ownedValues(detail: MeetingDetail): Promise<OwnedValues> {
  const { meeting } = detail;
  const attendees: string[] = [];
  for (const segment of detail.segments) {
    const name = speakerName(segment, detail.speakers);
    if (!attendees.includes(name)) attendees.push(name);
  }
  return {
    title: meeting.title,
    date: localDate(meeting.started_at),
    start_time: localTime(meeting.started_at),
    end_time: meeting.ended_at === null ? "" : localTime(meeting.ended_at),
    duration_min: Math.floor((meeting.duration_s ?? 0) / 60 + 0.5),
    app: meeting.trigger_app === null ? "" : (appShortNames[meeting.trigger_app] ?? meeting.trigger_app),
    attendees,
    audio_folder: await audioFolder(meeting),
  };
}

export function transcriptJson(detail: MeetingDetail): string {
  const { meeting } = detail;
  const meId = detail.speakers.find((speaker) => speaker.is_me === 1)?.id;
  const turns = [...detail.segments].sort((a, b) => a.start - b.start || a.id - b.id);
  const document = {
    meeting: {
      id: meeting.id,
      folder: meeting.folder,
      title: meeting.title,
      started_at: meeting.started_at,
      ended_at: meeting.ended_at,
      duration_s: meeting.duration_s,
      trigger_app: meeting.trigger_app,
      model_id_asr: meeting.model_id_asr,
      model_id_diar: meeting.model_id_diar,
    },
    speakers: [...detail.speakers]
      .sort((a, b) => a.id - b.id)
      .map((speaker) => ({ id: speaker.id, name: speaker.display_name, ...(speaker.id === meId ? { track: "mic" } : {}) })),
    turns: turns.map((segment) => {
      const words = parseJson(segment.words);
      return {
        id: segment.id,
        track: segment.track,
        speaker_id: segment.speaker_id,
        speaker: speakerName(segment, detail.speakers),
        start: segment.start,
        end: segment.end,
        assignment: segment.assignment,
        confidence: segment.confidence,
        text: segment.text,
        words: Array.isArray(words) ? words : [],
      };
    }),
  };
  return `${JSON.stringify(document, null, 2)}\n`;
}

/** Writes through "<path>.tmp" so that a failed write never leaves a half file in place. */
async function replaceFile(path: string, contents: string): Promise<void> {
  const temporary = `${path}.tmp`;
  await writeTextFile(temporary, contents);
  await rename(temporary, path);
}

export async function writeExport(meetingId: number): Promise<{ markdownPath: string; jsonPath: string }> {
  const detail = await loadMeetingDetail(meetingId);
  const paths = await exportPaths(detail.meeting);
  const existing = (await exists(paths.markdownPath))
    ? parseNote(await readTextFile(paths.markdownPath))
    : { preserved: ["status: unprocessed"], body: newNoteBody(headingText(detail.meeting.title)), lineEnd: "\n" as const, closing: "---" as const };
  const note = buildNote(await ownedValues(detail), existing, transcriptMarkdown(detail));
  const json = transcriptJson(detail);
  await mkdir(paths.directory, { recursive: true });
  await replaceFile(paths.jsonPath, json);
  await replaceFile(paths.markdownPath, note);
  return { markdownPath: paths.markdownPath, jsonPath: paths.jsonPath };
}

function raiseCollected(failures: string[]): void {
  if (failures.length > 0) throw new Error(failures.join("\n"));
}

export async function writeExports(meetingIds: readonly number[]): Promise<void> {
  const failures: string[] = [];
  for (const id of meetingIds) {
    try {
      await writeExport(id);
    } catch (error) {
      failures.push(`${id}: ${errorText(error)}`);
    }
  }
  raiseCollected(failures);
}

const STALE_CHECKS = 8;

async function modifiedAt(path: string): Promise<number | null> {
  try {
    return (await stat(path)).mtime ?? null;
  } catch {
    return null;
  }
}

/** Re-exports every ready meeting whose note or transcript.json is older than its row. */
export async function reexportStale(progress?: (completed: number, total: number) => void): Promise<void> {
  const ready = (await listMeetings()).filter((meeting) => meeting.status === "ready");
  const failures: string[] = [];
  const stale = new Array<boolean>(ready.length).fill(false);
  let next = 0;
  const check = async () => {
    for (let i = next++; i < ready.length; i = next++) {
      const meeting = ready[i];
      try {
        const paths = await exportPaths(meeting);
        const version = storedTimeMs(meeting.updated_at);
        for (const path of [paths.markdownPath, paths.jsonPath]) {
          const time = await modifiedAt(path);
          if (time === null || time < version) {
            stale[i] = true;
            break;
          }
        }
      } catch (error) {
        failures.push(`${meeting.title}: ${errorText(error)}`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(STALE_CHECKS, ready.length) }, check));
  const due = ready.filter((_, i) => stale[i]);
  progress?.(0, due.length);
  for (const [done, meeting] of due.entries()) {
    try {
      await writeExport(meeting.id);
    } catch (error) {
      failures.push(`${meeting.title}: ${errorText(error)}`);
    }
    progress?.(done + 1, due.length);
  }
  raiseCollected(failures);
}

export async function copyTranscript(meetingId: number): Promise<void> {
  await writeExport(meetingId);
  await writeClipboardText(transcriptMarkdown(await loadMeetingDetail(meetingId)));
}

/**
 * Renames a meeting (title and folder), then rewrites its note and transcript.json. Once the
 * rename has happened its files failing to follow is no failure of the rename: the answer is
 * the warning to show, or null when everything was written.
 */
export async function renameAndExport(meetingId: number, title: string): Promise<string | null> {
  await renameMeeting(meetingId, title);
  try {
    await writeExport(meetingId);
    return null;
  } catch (failure) {
    return `Renamed; the note could not be updated: ${errorText(failure)}`;
  }
}
