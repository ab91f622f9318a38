import type { PermissionPair } from "../engine/EngineValues";
import { permissionLabel } from "../engine/EnginePresentation";
import { OPEN_SOUND_SETTINGS } from "../settings/SettingsWords";
import { Notice } from "../ui/Notice";
import { Button } from "../ui/Button";

/** A warning while either capture permission is not granted, with a way to the settings. */
export function PermissionWarning({ permissions, onOpenPermissions }: { permissions: PermissionPair | null | undefined; onOpenPermissions(): void }) {
  if (!permissions || (permissions.microphone === "granted" && permissions.systemAudio === "granted")) return null;
  const missing: Array<[string, string]> = [];
  if (permissions.microphone !== "granted") missing.push(["Microphone", permissions.microphone]);
  if (permissions.systemAudio !== "granted") missing.push(["System audio", permissions.systemAudio]);
  return (
    <Notice
      tone="warning"
      action={
        <Button variant="bare" className="permission-warning-action" onClick={onOpenPermissions}>
          {OPEN_SOUND_SETTINGS}
        </Button>
      }
    >
      <ul className="permission-warning-list">
        {missing.map(([name, state]) => (
          <li key={name}>
            {name}: {permissionLabel(state) ?? state}
          </li>
        ))}
      </ul>
    </Notice>
  );
}
