// The main window's operations on a stored meeting that the recording controller must
// agree to: transcribing it again, and deleting it (with its folder and its queue place).
import { folderAccessDeniedMessage, isAccessRefusal } from "../ui/FolderAccess";
import { ALREADY_PROCESSING, AUDIO_MISSING, FOLDER_MISSING, SHUTTING_DOWN, UPDATE_INSTALLING } from "./RefusalTexts";
import type { RuntimeShape } from "./RuntimeShape";

export async function retryTranscription(rt: RuntimeShape, meetingId: number, expectedSpeakers: number | null): Promise<void> {
  if (rt.shuttingDown) throw new Error(SHUTTING_DOWN);
  if (!(await rt.started())) return;
  // Asked before and again after the awaits: a recording or an update may begin meanwhile.
  const check = () => {
    if (rt.updateInstalling) throw new Error(UPDATE_INSTALLING);
    if (rt.state.phase !== "idle") throw new Error("Stop the current recording before retrying transcription.");
    if (rt.state.processing.includes(meetingId)) throw new Error(ALREADY_PROCESSING);
  };
  check();
  const folder = await rt.meetingPath(meetingId);
  if (folder === undefined) throw new Error(FOLDER_MISSING);
  if (!(await rt.env.files.tracksDecode(folder))) throw new Error(AUDIO_MISSING);
  if (expectedSpeakers !== null && !(Number.isInteger(expectedSpeakers) && expectedSpeakers >= 1 && expectedSpeakers <= 12)) {
    throw new Error("Expected speakers must be a whole number from 1 to 12.");
  }
  await rt.env.store.setExpectedSpeakers(meetingId, expectedSpeakers);
  check();
  if (rt.requireSettings().debugCapture) rt.debug.ensureRecord(meetingId);
  rt.dispatch({ type: "retry_transcription", meetingId, expectedSpeakers });
}

export async function deleteMeeting(rt: RuntimeShape, meetingId: number): Promise<void> {
  if (rt.shuttingDown) throw new Error(SHUTTING_DOWN);
  if (rt.state.phase !== "idle") throw new Error("Stop the current recording before deleting a meeting.");
  rt.cancelVoiceprintJobs("Cancelled: meeting deleted", meetingId);
  const meeting = await rt.env.store.meeting(meetingId);
  if (meeting === undefined) throw new Error("The meeting no longer exists.");
  if (meeting.status === "recording" || meeting.status === "paused" || (meeting.status === "processing" && rt.state.running === meetingId)) {
    throw new Error("This meeting cannot be deleted while it is active or processing.");
  }
  const folder = await rt.env.files.meetingDirectory(meeting.folder, meeting.root_directory);
  try {
    await rt.env.files.removeMeetingFolder(folder, await rt.env.files.exportFile(meeting.folder, meeting.root_directory));
  } catch (error) {
    // The shell's refusal names no reason a user can act on.
    throw isAccessRefusal(error) ? new Error(`The meeting's folder ${folder} was left as it is. ${folderAccessDeniedMessage}`) : error;
  }
  await rt.env.store.deleteMeetingRows(meetingId);
  // A queued meeting also leaves the queue; its progress and debug record go with it.
  if (rt.state.queue.includes(meetingId)) {
    rt.debug.drop(meetingId);
    rt.progress.delete(meetingId);
    rt.dispatch({ type: "delete_meeting", meetingId });
  }
}
