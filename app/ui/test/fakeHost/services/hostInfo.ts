import { readFileSync } from "node:fs";
import { arch, release } from "node:os";
import type { FakeHost } from "../FakeHost";

function osRelease(): Record<string, string> {
  const fields: Record<string, string> = {};
  let text = "";
  try {
    text = readFileSync("/etc/os-release", "utf8");
  } catch {
    return fields;
  }
  for (const line of text.split("\n")) {
    const match = /^([A-Za-z0-9_]+)=(.*)$/.exec(line);
    if (!match) continue;
    let value = match[2];
    if (value.length >= 2 && (value[0] === '"' || value[0] === "'") && value.endsWith(value[0])) {
      value = value.slice(1, -1);
      if (match[2][0] === '"') value = value.replace(/\\(.)/g, "$1");
    }
    fields[match[1]] = value;
  }
  return fields;
}

function cpuName(): string | null {
  try {
    const line = readFileSync("/proc/cpuinfo", "utf8")
      .split("\n")
      .find((l) => /^model name\s*:/.test(l));
    const name = line?.slice(line.indexOf(":") + 1).trim();
    return name ? name : null;
  } catch {
    return null;
  }
}

// The shell's host information (app/services/host/HostInfo.cpp).
export function registerHostInfo(host: FakeHost): void {
  host.commands.set("host.info", () => {
    const fields = osRelease();
    return {
      os: fields.PRETTY_NAME || fields.NAME || null,
      osVersion: fields.VERSION_ID || null,
      kernel: release(),
      architecture: arch() === "x64" ? "x86_64" : arch() === "arm64" ? "aarch64" : arch(),
      cpu: cpuName(),
      contentProtection: host.contentProtection,
    };
  });
}
