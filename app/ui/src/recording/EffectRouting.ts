// Where each effect of the reducer is carried out: the automatic-recording timers in
// MicWatch, the recorder in RecorderSpawn, meetings and processing in RecordingEffects,
// the prompt and the tray through the window side. "abort" ends the rest of its batch.
import { sendRecorder, spawnRecorder } from "./RecorderSpawn";
import * as effects from "./RecordingEffects";
import type { Effect } from "./RecordingState";
import type { RuntimeShape } from "./RuntimeShape";

export async function runEffect(rt: RuntimeShape, effect: Effect, batch: readonly Effect[]): Promise<"abort" | undefined> {
  switch (effect.type) {
    // Automatic recording.
    case "remember_seen":
      await rt.watch.rememberSeen(effect);
      return;
    case "exclude_app":
      await rt.watch.excludeApp();
      return;
    case "schedule_auto_start_retry":
      rt.watch.scheduleRetry(effect);
      return;
    case "start_grace":
      rt.watch.startGrace(effect);
      return;
    case "cancel_grace":
      rt.watch.cancelGrace();
      return;
    // One recording: its meeting, its recorder, its prompt, its end.
    case "create_meeting":
      await effects.createMeeting(rt, effect);
      return;
    case "spawn_recorder":
      return spawnRecorder(rt, effect.meetingId, effect.outDir);
    case "send_recorder":
      sendRecorder(rt, effect.line);
      return;
    case "show_prompt":
      effects.showPrompt(rt, effect);
      return;
    case "close_prompt":
      await rt.env.ui.closePrompt();
      return;
    case "cancel_start":
      await effects.cancelStart(rt, effect.meetingId);
      return;
    case "set_title":
      await effects.setTitle(rt, effect);
      return;
    case "set_status":
      await effects.setStatus(rt, effect);
      return;
    case "finish_recording":
      await effects.finishRecording(rt, effect, batch);
      return;
    case "discard":
      await effects.discardMeeting(rt, effect.meetingId, { cancelled: false });
      return;
    // Processing, up to the stored transcript and its export.
    case "spawn_processor":
      await effects.spawnProcessor(rt, effect);
      return;
    case "store_processed":
      return effects.storeProcessed(rt, effect.meetingId);
    case "write_export":
      await effects.writeExportEffect(rt, effect.meetingId);
      return;
    case "tray":
      await rt.tray.update(effect.state);
      return;
  }
}
