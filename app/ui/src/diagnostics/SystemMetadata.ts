// The system information a problem report may carry. Each value is kept only when it looks
// like what it claims to be; anything else is reported as "Unavailable".
import { getVersion } from "../host";
import { hostInfo } from "../host/hostInfo";

export const UNAVAILABLE = "Unavailable";

/** Field names as the report service knows them. */
export interface SystemMetadata {
  appVersion: string;
  macosVersion: string;
  chip: string;
}

export const unavailableMetadata = (): SystemMetadata => ({
  appVersion: UNAVAILABLE,
  macosVersion: UNAVAILABLE,
  chip: UNAVAILABLE,
});

const VERSION = /^\d+(?:\.\d+)*$/;
// A processor model name as the kernel reports it ("AMD Ryzen 7 5800X 8-Core Processor",
// "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"): plain ASCII words and signs, bounded.
const CPU_NAME = /^[A-Za-z0-9][A-Za-z0-9 ()@.,+_/-]*$/;
const CPU_NAME_MAX = 96;

/** The distribution's version ("12", "24.04"), or null. */
export function checkedOsVersion(text: string | null | undefined): string | null {
  const trimmed = text?.trim() ?? "";
  return VERSION.test(trimmed) ? trimmed : null;
}

/** The processor's model name with its spacing tidied, or null. */
export function checkedCpuName(text: string | null | undefined): string | null {
  const tidy = (text ?? "").replace(/\s+/g, " ").trim();
  return tidy.length <= CPU_NAME_MAX && CPU_NAME.test(tidy) ? tidy : null;
}

async function orUnavailable(read: () => Promise<string | null>): Promise<string> {
  try {
    return (await read()) ?? UNAVAILABLE;
  } catch {
    return UNAVAILABLE;
  }
}

export async function loadSystemMetadata(): Promise<SystemMetadata> {
  const info = hostInfo();
  info.catch(() => undefined);
  const [appVersion, macosVersion, chip] = await Promise.all([
    orUnavailable(async () => {
      const version = (await getVersion()).trim();
      return version === "" ? null : version;
    }),
    orUnavailable(async () => checkedOsVersion((await info).osVersion)),
    orUnavailable(async () => checkedCpuName((await info).cpu)),
  ]);
  return { appVersion, macosVersion, chip };
}
