// The main window's screens and dialogs that its first paint does not need: each is its own
// script, loaded the first time it is shown, or earlier once the window has painted.
import { lazy } from "react";

const loaders = {
  meetingDetail: () => import("../meetings/detail/MeetingDetailView"),
  speakerDetail: () => import("../speakers/list/SpeakerDetailView"),
  speakers: () => import("../speakers/list/SpeakersView"),
  rename: () => import("../meetings/list/RenameMeetingDialog"),
  shortcutSheet: () => import("../shortcuts/ShortcutSheet"),
  settings: () => import("../settings/SettingsModal"),
};

export const MeetingDetailView = lazy(() => loaders.meetingDetail().then((module) => ({ default: module.MeetingDetailView })));
export const SpeakerDetailView = lazy(() => loaders.speakerDetail().then((module) => ({ default: module.SpeakerDetailView })));
export const SpeakersView = lazy(() => loaders.speakers().then((module) => ({ default: module.SpeakersView })));
export const RenameMeetingDialog = lazy(() => loaders.rename().then((module) => ({ default: module.RenameMeetingDialog })));
export const ShortcutSheet = lazy(() => loaders.shortcutSheet().then((module) => ({ default: module.ShortcutSheet })));
export const SettingsModal = lazy(() => loaders.settings().then((module) => ({ default: module.SettingsModal })));

/** Loads every one of them, so the first opening does not wait for its script. */
export const preloadViews = (): Promise<void> => Promise.all(Object.values(loaders).map((load) => load())).then(() => undefined);
