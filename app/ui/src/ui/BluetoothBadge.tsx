import { Icon } from "./Icon";
import { Tooltip } from "./Tooltip";
import "./BluetoothBadge.css";

export const BLUETOOTH_CALL_QUALITY =
  "Your microphone is limited to call quality while the headset mic is in use, for everyone on the call.";
export const WIRED_IS_BETTER = " A wired or USB microphone will transcribe better.";

export const isBluetoothTransport = (transport: string | null | undefined): boolean =>
  (transport ?? "").toLowerCase().startsWith("bluetooth");

export const bluetoothInputWarning = (name: string): string =>
  `Recording from ${name} over Bluetooth. ${BLUETOOTH_CALL_QUALITY}${WIRED_IS_BETTER}`;

export function BluetoothBadge({ variant = "static", tooltipLabel }: { variant?: "static" | "interactive"; tooltipLabel?: string }) {
  const content = (
    <>
      <Icon name="bluetooth" size={12} /> Bluetooth
    </>
  );
  if (variant === "static") return <span className="bluetooth-badge">{content}</span>;
  return (
    <Tooltip label={tooltipLabel ?? "Bluetooth"} placement="below" align="start">
      <button type="button" className="bluetooth-badge bluetooth-badge-interactive">
        {content}
      </button>
    </Tooltip>
  );
}
