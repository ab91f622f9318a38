// The shell's capability checker (app/capabilities/CapabilityChecker.cpp) over the same
// configuration files, so the fake host allows and refuses exactly what the shell does.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Refusals } from "./Refusals";
import { canonicalize, matchesPath, matchesUrl } from "./ScopeMatcher";

export interface ScopeBases {
  document: string;
  appData: string;
  home: string;
}

export interface CheckResult {
  refusal?: string;
  resolved: Record<string, unknown>;
}

interface ScopedArguments {
  scope: string;
  paths?: Record<string, "follow" | "link">;
  url?: string;
  program?: string;
}

type ProgramArgument = string | { validator: string };

interface ProgramEntry {
  name: string;
  program?: string;
  sidecar?: boolean;
  args: boolean | ProgramArgument[];
}

interface Capability {
  identifier: string;
  windows: string[];
  permissions: string[];
  scopes?: Record<string, Array<string | ProgramEntry>>;
}

interface AccessFile {
  permissions: Record<string, string[]>;
  scopedArguments: Record<string, ScopedArguments>;
  sharedScopes?: Record<string, string[]>;
}

// The configuration the shell embeds (app/config).
const configDir = join(dirname(fileURLToPath(import.meta.url)), "../../../config");
const readJson = <T>(name: string): T => JSON.parse(readFileSync(join(configDir, name), "utf8")) as T;

export function expand(pattern: string, bases: ScopeBases): string {
  const variables: Array<[string, string]> = [
    ["$DOCUMENT", bases.document],
    ["$APPDATA", bases.appData],
    ["$HOME", bases.home],
  ];
  for (const [name, value] of variables) {
    if (pattern.startsWith(name) && (pattern.length === name.length || pattern[name.length] === "/")) {
      return value + pattern.slice(name.length);
    }
  }
  return pattern;
}

/** The text argument `name`, or the invalid-argument refusal. */
function textArgument(args: Record<string, unknown>, name: string, command: string): { text: string } | { refusal: string } {
  const value = args[name];
  if (value === undefined) return { refusal: Refusals.invalidArgument(name, command, "missing") };
  if (typeof value !== "string") return { refusal: Refusals.invalidArgument(name, command, "expected a string") };
  if (value.includes("\0")) return { refusal: Refusals.invalidArgument(name, command, Refusals.cutShort) };
  return { text: value };
}

export class CapabilityChecker {
  private readonly access: AccessFile;
  private readonly capabilities: Capability[];
  private readonly granted: Array<{ path: string; recursive: boolean }> = [];

  constructor(readonly bases: ScopeBases) {
    const app = readJson<{ security: { capabilities: string[] } }>("app.json");
    this.access = readJson<AccessFile>("access.json");
    this.capabilities = app.security.capabilities.map((id) => readJson<Capability>(`capabilities/${id}.json`));
  }

  /** Adds a picked folder (with everything in it) or file to the shared file scope. */
  grantPath(path: string, recursive: boolean): void {
    const canonical = canonicalize(path);
    if (canonical !== null) this.granted.push({ path: canonical, recursive });
  }

  check(window: string, command: string, args: unknown): CheckResult {
    const granting = this.capabilities.filter(
      (capability) =>
        capability.windows.includes(window) &&
        capability.permissions.some((permission) => this.access.permissions[permission]?.includes(command)),
    );
    if (granting.length === 0) return { refusal: Refusals.notAllowed(command, window), resolved: {} };
    const scoped = this.access.scopedArguments[command];
    if (!scoped) return { resolved: {} };
    if (typeof args !== "object" || args === null || Array.isArray(args)) {
      return { refusal: Refusals.invalidArgument("args", command, "expected an object"), resolved: {} };
    }
    const named = args as Record<string, unknown>;
    const resolved: Record<string, unknown> = {};
    let refusal: string | undefined;
    if (scoped.paths) refusal = this.checkPaths(scoped, command, granting, named, resolved);
    else if (scoped.url) refusal = this.checkUrl(scoped, command, granting, named, resolved);
    else if (scoped.program) refusal = this.checkProgram(scoped, command, granting, named, resolved);
    return refusal === undefined ? { resolved } : { refusal, resolved: {} };
  }

  private patternsFor(kind: string, granting: Capability[]): string[] {
    const patterns: string[] = [];
    for (const capability of granting) patterns.push(...((capability.scopes?.[kind] as string[] | undefined) ?? []));
    patterns.push(...(this.access.sharedScopes?.[kind] ?? []));
    return patterns.map((pattern) => expand(pattern, this.bases));
  }

  private isGranted(canonicalPath: string): boolean {
    return this.granted.some(
      (grant) =>
        canonicalPath === grant.path ||
        (grant.recursive && canonicalPath.startsWith(grant.path === "/" ? "/" : `${grant.path}/`)),
    );
  }

  private checkPaths(
    scoped: ScopedArguments,
    command: string,
    granting: Capability[],
    args: Record<string, unknown>,
    resolved: Record<string, unknown>,
  ): string | undefined {
    const patterns = this.patternsFor(scoped.scope, granting);
    const paths: Record<string, string> = {};
    // The shell walks the arguments in name order; so does this, for the same first refusal.
    for (const argument of Object.keys(scoped.paths ?? {}).sort()) {
      const read = textArgument(args, argument, command);
      if ("refusal" in read) return read.refusal;
      const given = read.text;
      const canonical = canonicalize(given, scoped.paths?.[argument] === "follow");
      const inScope =
        canonical !== null &&
        ((scoped.scope === "fs" && this.isGranted(canonical)) ||
          patterns.some((pattern) => matchesPath(pattern, canonical)));
      if (!inScope || canonical === null) return Refusals.forbiddenPath(given);
      paths[argument] = canonical;
    }
    resolved.paths = paths;
    return undefined;
  }

  private checkUrl(
    scoped: ScopedArguments,
    command: string,
    granting: Capability[],
    args: Record<string, unknown>,
    resolved: Record<string, unknown>,
  ): string | undefined {
    const read = textArgument(args, scoped.url as string, command);
    if ("refusal" in read) return read.refusal;
    const url = read.text;
    if (!this.patternsFor(scoped.scope, granting).some((pattern) => matchesUrl(pattern, url))) {
      return Refusals.forbiddenUrl(url);
    }
    resolved.url = url;
    return undefined;
  }

  private checkProgram(
    scoped: ScopedArguments,
    command: string,
    granting: Capability[],
    args: Record<string, unknown>,
    resolved: Record<string, unknown>,
  ): string | undefined {
    const read = textArgument(args, scoped.program as string, command);
    if ("refusal" in read) return read.refusal;
    const name = read.text;
    let given: string[] = [];
    if (args.args !== undefined) {
      if (!Array.isArray(args.args) || !args.args.every((item) => typeof item === "string")) {
        return Refusals.invalidArgument("args", command, "expected a list of strings");
      }
      given = args.args as string[];
      if (given.some((item) => item.includes("\0"))) return Refusals.invalidArgument("args", command, Refusals.cutShort);
    }
    let named = false;
    for (const capability of granting) {
      for (const entry of (capability.scopes?.[scoped.scope] ?? []) as ProgramEntry[]) {
        if (entry.name !== name) continue;
        named = true;
        let argv: string[] | null = [];
        if (entry.args === true) {
          argv = [...given];
        } else if (Array.isArray(entry.args)) {
          entry.args.forEach((expected, i) => {
            if (argv === null) return;
            if (typeof expected === "string") argv.push(expected);
            else if (i < given.length && new RegExp(`^(?:${expected.validator})$`).test(given[i])) argv.push(given[i]);
            else argv = null;
          });
        }
        if (argv === null) continue;
        const program: Record<string, unknown> = { name: entry.name, sidecar: entry.sidecar ?? false, args: argv };
        if (entry.program) program.program = entry.program;
        resolved.program = program;
        return undefined;
      }
    }
    return named ? Refusals.forbiddenArguments(name) : Refusals.forbiddenProgram(name);
  }
}
