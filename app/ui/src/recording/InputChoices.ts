// The user's choices about inputs and output routes, kept in the settings: a switch of
// the recording input (sent to a running recorder, else stored as the first preference)
// and the headphones-or-speakers answers, written one at a time.
import { reconcilePreferredInputs } from "../settings/PreferredInputs";
import type { OutputRouteAnswer } from "../settings/Settings";
import { oneAtATime } from "./OneAtATime";
import type { RuntimeCore } from "./RuntimeCore";

export async function userSwitchInput(rt: RuntimeCore, uid: string): Promise<void> {
  if (uid === "") return;
  await rt.settingsReady();
  const session = rt.currentSession;
  if (session !== null) {
    if (!session.handle || session.input?.uid === uid) return;
    await session.handle.send(`switch-input ${uid}`);
    return;
  }
  const settings = rt.requireSettings();
  if (rt.state.phase !== "idle" || settings.preferredInputUids[0] === uid) return;
  const devices = await rt.env.files.listAudioDevices();
  const reconciled = reconcilePreferredInputs(settings.preferredInputUids, settings.preferredInputNames, devices);
  const uids = [uid, ...reconciled.uids.filter((id) => id !== uid)];
  const names = { ...reconciled.names };
  const device = devices.find((candidate) => candidate.uid === uid && candidate.inputChannels > 0);
  if (device !== undefined) names[uid] = { name: device.name, transport: device.transport };
  rt.settings = { ...rt.requireSettings(), preferredInputUids: uids, preferredInputNames: names };
  await rt.env.store.saveSettings({ preferredInputUids: uids, preferredInputNames: names });
  rt.broadcast();
}

/** Answers are written one at a time, each on the answers the one before it left. */
const answerWrites = oneAtATime();

function writeAnswers(rt: RuntimeCore, change: (answers: Record<string, OutputRouteAnswer>) => Record<string, OutputRouteAnswer>): Promise<void> {
  const run = async () => {
    await rt.settingsReady();
    const answers = change({ ...rt.requireSettings().outputRouteAnswers });
    rt.settings = { ...rt.requireSettings(), outputRouteAnswers: answers };
    rt.settingsWriteCount += 1;
    await rt.env.store.saveSettings({ outputRouteAnswers: answers });
    rt.broadcast();
  };
  return answerWrites(run);
}

export function answerOutputRoute(rt: RuntimeCore, uid: string, answer: string): Promise<void> {
  if (uid === "" || (answer !== "headphones" && answer !== "speakers")) return Promise.resolve();
  return writeAnswers(rt, (answers) => ({ ...answers, [uid]: answer }));
}

export const resetOutputRouteAnswers = (rt: RuntimeCore): Promise<void> => writeAnswers(rt, () => ({}));
