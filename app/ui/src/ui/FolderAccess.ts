// Whether the shell lets this window use a folder (its access scopes refuse the rest).
import { exists } from "../host/fs";
import { errorText } from "../shared/errors";

export const folderAccessDeniedMessage = "Tolvek needs permission to use this folder. Choose it again in Settings > Export.";

export const isAccessRefusal = (error: unknown): boolean => /forbidden path|status 403/i.test(errorText(error));

export async function probeFolderAccess(folder: string): Promise<boolean> {
  try {
    await exists(`${folder.replace(/\/+$/, "")}/tolvek-scope-probe/probe`);
    return true;
  } catch (error) {
    if (isAccessRefusal(error)) return false;
    throw error;
  }
}
