import { useEffect, useState } from "react";
import type { PermissionPair } from "../engine/EngineValues";

/**
 * The capture permissions for the main window's warning banner: read once the window is
 * shown and on every return to it, so a permission revoked in the system's settings shows.
 * Only the newest of overlapping reads counts.
 */
export function usePermissions(active: boolean, readPermissions: (() => Promise<PermissionPair | null>) | undefined): PermissionPair | null {
  const [permissions, setPermissions] = useState<PermissionPair | null>(null);
  useEffect(() => {
    if (!active || !readPermissions) return;
    let newest = 0;
    const read = () => {
      const number = ++newest;
      readPermissions().then(
        (read) => number === newest && setPermissions(read),
        () => undefined,
      );
    };
    read();
    window.addEventListener("focus", read);
    return () => {
      newest = -1;
      window.removeEventListener("focus", read);
    };
  }, [active, readPermissions]);
  return permissions;
}
