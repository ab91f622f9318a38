// Launch at login: the desktop's autostart entry, read back after every change so the
// stored setting follows what the system really does.
import { invoke } from "../host/invoke";
import { errorText } from "../shared/errors";

export interface LoginItemService {
  status(): Promise<string>;
  register(): Promise<void>;
  unregister(): Promise<void>;
  legacyPresent(): Promise<boolean>;
  legacyStatus(): Promise<string>;
  removeLegacy(): Promise<void>;
  warn(message: string): void;
}

export const hostLoginItems = (home: () => Promise<string>): LoginItemService => ({
  status: () => invoke<string>("login_item_status"),
  register: () => invoke("login_item_register"),
  unregister: () => invoke("login_item_unregister"),
  legacyPresent: () => invoke<boolean>("autostart.isEnabled"),
  legacyStatus: async () => invoke<string>("login_item_legacy_status", { path: `${await home()}/Library/LaunchAgents/dev.tolvek.app.plist` }),
  removeLegacy: () => invoke("autostart.disable"),
  warn: (message) => console.warn(message),
});

export const APPROVAL_MESSAGE =
  "Your desktop added Tolvek but is waiting for your approval. Turn on Tolvek in your desktop's startup applications.";

async function legacyActive(service: LoginItemService): Promise<boolean> {
  const [present, status] = await Promise.all([service.legacyPresent(), service.legacyStatus()]);
  return present && status === "enabled";
}

export async function isLaunchAtLoginOn(service: LoginItemService): Promise<boolean> {
  return (await service.status()) === "enabled" || (await legacyActive(service));
}

export async function enableLaunchAtLogin(service: LoginItemService): Promise<void> {
  await service.register();
  if (await service.legacyPresent()) {
    await service.removeLegacy().catch((error) => service.warn(`launch at login: the old LaunchAgent plist was not removed: ${errorText(error)}`));
  }
  if ((await service.status()) === "requiresApproval") throw new Error(APPROVAL_MESSAGE);
}

export async function disableLaunchAtLogin(service: LoginItemService): Promise<void> {
  const status = await service.status();
  if (status === "enabled" || status === "requiresApproval") await service.unregister();
  if (await service.legacyPresent()) await service.removeLegacy();
}

export async function migrateLegacyLoginItem(service: LoginItemService): Promise<void> {
  try {
    if (!(await legacyActive(service))) return;
    let status = await service.status();
    if (status === "notRegistered") {
      await service.register();
      status = await service.status();
    }
    if (status === "enabled") await service.removeLegacy();
  } catch (error) {
    service.warn(`launch at login: the old LaunchAgent was not migrated: ${errorText(error)}`);
  }
}
