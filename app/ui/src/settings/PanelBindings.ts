// The shared panels' inputs from the settings controller, the same in the onboarding
// window and the settings overlay.
import type { ControllerState, SettingsController } from "./SettingsController";

export const permissionsPanelProps = (controller: SettingsController, state: ControllerState) => ({
  permissions: state.permissions,
  requesting: state.requesting,
  readinessError: state.readinessError,
  askForPermission: (kind: Parameters<SettingsController["askForPermission"]>[0]) => void controller.askForPermission(kind),
  openPrivacyPane: (kind: Parameters<SettingsController["openPrivacyPane"]>[0]) => void controller.openPrivacyPane(kind),
});

export const modelsPanelProps = (controller: SettingsController, state: ControllerState) => ({
  modelsStatus: state.modelsStatus,
  downloading: state.downloading,
  activeRole: state.activeModel,
  progress: state.modelProgress,
  error: state.modelError,
  errors: state.modelErrors,
  prepareModels: (...args: Parameters<SettingsController["prepareModels"]>) => void controller.prepareModels(...args),
});

export const microphonesPanelProps = (controller: SettingsController, state: ControllerState) => ({
  preferredRows: controller.preferredRows,
  availableInputs: controller.availableInputs,
  preferredUids: state.settings.preferredInputUids,
  deviceError: state.deviceError,
  rebindNotice: state.rebindNotice,
  autoSwitch: state.settings.autoSwitchPreferredInput,
  updatePreferredInputs: (uids: string[]) => void controller.updatePreferredInputs(uids),
  updateAutoSwitch: (on: boolean) => void controller.update({ autoSwitchPreferredInput: on }),
});
