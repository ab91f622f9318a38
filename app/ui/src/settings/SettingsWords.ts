// Texts of the settings and onboarding pages that name a place of the desktop: on Linux
// the sound settings stand where the permissions live on other systems.
export const OPEN_SOUND_SETTINGS = "Open Sound Settings";
export const DENIED_MICROPHONE_HELP = "Check in the sound settings that the microphone is not muted or blocked, then come back.";
export const DENIED_SYSTEM_AUDIO_HELP = "Check in the sound settings that an output device is available, then come back.";
export const MODELS_FOLDER_NOTE =
  "You can keep setting up while this downloads. Models go to ~/.local/share/dev.tolvek.app/models/ and are only downloaded once.";
