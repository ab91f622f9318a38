// The shell checks the library before any page opens it. A damaged one it refuses to open
// for every window (so nothing is written to it) after keeping a copy beside it; its
// refusal says what is wrong, where the copy is and, when there are meeting folders, that
// they are intact.
import { errorText } from "../shared/errors";

export const DAMAGED_LIBRARY = "Tolvek's library is damaged";

/** Opening again cannot help: the file stays damaged until the user restores it. */
export class LibraryDamagedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "LibraryDamagedError";
  }
}

/** The shell's refusal of a damaged library as its error, or null for any other failure. */
export function damagedLibrary(error: unknown): LibraryDamagedError | null {
  const text = errorText(error);
  return text.startsWith(DAMAGED_LIBRARY) ? new LibraryDamagedError(text) : null;
}
