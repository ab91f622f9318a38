// What the user is told when the runtime refuses an operation on a stored meeting.
export const UPDATE_INSTALLING = "An update is being installed.";
export const SHUTTING_DOWN = "Tolvek is shutting down.";
export const ALREADY_PROCESSING = "This meeting is already processing.";
export const FOLDER_MISSING = "The meeting folder is missing.";
export const AUDIO_MISSING = "The meeting audio is missing.";
