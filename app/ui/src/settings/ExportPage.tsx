import { useEffect, useState } from "react";
import { errorText } from "../shared/errors";
import { ErrorText } from "../ui/ErrorText";
import { openDirectoryDialog } from "./FolderPicker";
import { probeFolderAccess } from "../ui/FolderAccess";
import { resolveExportFolder } from "./SettingsInput";
import type { PageProps } from "./SettingsPageParts";
import { Button } from "../ui/Button";

export function ExportPage({ controller, directory, setDirectory, home }: Pick<PageProps, "controller"> & { directory: string; setDirectory(path: string): void; home: string }) {
  const [text, setText] = useState(directory);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setText(directory), [directory]);
  const save = async (path: string) => {
    await controller.update({ exportDirectory: path });
    setDirectory(path);
  };
  const choose = async (start: string): Promise<boolean> => {
    const chosen = await openDirectoryDialog(start);
    if (chosen === null) return false;
    setText(chosen);
    setError(null);
    await save(chosen);
    return true;
  };
  const commitText = async () => {
    const resolved = resolveExportFolder(text, home);
    if ("error" in resolved) return setError(resolved.error);
    setError(null);
    setText(resolved.path);
    if (resolved.path === directory) return;
    try {
      if (await probeFolderAccess(resolved.path)) await save(resolved.path);
      else if (!(await choose(resolved.path))) setText(directory);
    } catch (failure) {
      setText(directory);
      setError(errorText(failure));
    }
  };
  return (
    <div className="settings-stack">
      <label htmlFor="export-directory">
        <strong>Export directory</strong>
      </label>
      <div className="settings-find">
        <input
          id="export-directory"
          value={text}
          onChange={(event) => setText(event.target.value)}
          onBlur={() => void commitText()}
          onKeyDown={(event) => event.key === "Enter" && void commitText()}
        />
        <Button variant="framed" className="panel-button" onClick={() => void choose(text).catch((failure) => setError(errorText(failure)))}>
          Choose…
        </Button>
      </div>
      <p className="panel-muted">New meetings, with their audio and notes, are saved here. Existing meetings stay where they were recorded.</p>
      {error && <ErrorText>{error}</ErrorText>}
    </div>
  );
}
