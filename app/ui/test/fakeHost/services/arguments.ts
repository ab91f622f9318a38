import type { Call } from "../FakeHost";
import { Refusals } from "../Refusals";

// The shell's reading of named arguments (app/services/Arguments.cpp).
export function stringArg(call: Call, name: string): string {
  const value = call.args[name];
  if (value === undefined) throw Refusals.invalidArgument(name, call.command, "missing");
  if (typeof value !== "string") throw Refusals.invalidArgument(name, call.command, "expected a string");
  return value;
}

export function optionalStringArg(call: Call, name: string): string | undefined {
  const value = call.args[name];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== "string") throw Refusals.invalidArgument(name, call.command, "expected a string");
  return value;
}

export function unsignedArg(call: Call, name: string): number {
  const value = call.args[name];
  if (value === undefined) throw Refusals.invalidArgument(name, call.command, "missing");
  if (typeof value !== "number" || !Number.isInteger(value) || value < 0) {
    throw Refusals.invalidArgument(name, call.command, "expected a whole number");
  }
  return value;
}

/** The canonical path the access check settled for argument `name`. */
export function checkedPath(call: Call, name = "path"): string {
  return (call.resolved.paths as Record<string, string>)[name];
}
