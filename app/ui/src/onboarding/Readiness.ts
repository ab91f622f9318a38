// What the application can do right now: capture permissions, models and microphones.
import { listDevices, readPermissions } from "../engine/EngineCommands";
import { readModelsStatus } from "../engine/ModelCommands";
import type { AudioDevice, ModelsStatus, PermissionPair } from "../engine/EngineValues";

export interface ReadinessSnapshot {
  permissions: PermissionPair | null;
  modelsStatus: ModelsStatus | null;
  audioDevices: AudioDevice[];
  errors: { permissions?: unknown; models?: unknown; audioDevices?: unknown };
}

export interface ReadinessQueries {
  permissions(): Promise<PermissionPair>;
  models(): Promise<ModelsStatus>;
  devices(): Promise<AudioDevice[]>;
}

export const engineReadinessQueries: ReadinessQueries = {
  permissions: () => readPermissions(),
  models: () => readModelsStatus(),
  devices: () => listDevices(),
};

/** The three queries together; each failure is recorded apart and stops none of the others. */
export async function readinessSnapshot(queries: ReadinessQueries = engineReadinessQueries): Promise<ReadinessSnapshot> {
  const [permissions, models, devices] = await Promise.allSettled([queries.permissions(), queries.models(), queries.devices()]);
  return {
    permissions: permissions.status === "fulfilled" ? permissions.value : null,
    modelsStatus: models.status === "fulfilled" ? models.value : null,
    audioDevices: devices.status === "fulfilled" ? devices.value : [],
    errors: {
      ...(permissions.status === "rejected" ? { permissions: permissions.reason } : {}),
      ...(models.status === "rejected" ? { models: models.reason } : {}),
      ...(devices.status === "rejected" ? { audioDevices: devices.reason } : {}),
    },
  };
}
