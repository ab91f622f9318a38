// The shell's scope matcher (app/capabilities/ScopeMatcher.cpp), line for line, so the
// fake host refuses exactly what the shell refuses.
import { lstatSync, readlinkSync } from "node:fs";

const maxLinkHops = 40;

function components(path: string): string[] {
  return path.split("/").filter((part) => part !== "" && part !== ".");
}

function parentOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash <= 0 ? "/" : path.slice(0, slash);
}

function joined(base: string, name: string): string {
  return base === "/" ? `/${name}` : `${base}/${name}`;
}

function linkTarget(path: string): string | null | undefined {
  try {
    if (!lstatSync(path).isSymbolicLink()) return undefined;
  } catch {
    return undefined;
  }
  try {
    const target = readlinkSync(path);
    return target === "" ? null : target;
  } catch {
    return null;
  }
}

/**
 * The path as the system would reach it (absolute, no "." or "..", every link resolved,
 * also dangling ones); with `followLast` false the last component is kept as it is.
 * Null for a relative path or a link loop.
 */
export function canonicalize(path: string, followLast = true): string | null {
  if (!path.startsWith("/")) return null;
  const pending = components(path);
  let current = "/";
  let hops = 0;
  while (pending.length > 0) {
    const name = pending.shift() as string;
    if (name === "..") {
      current = parentOf(current);
      continue;
    }
    const candidate = joined(current, name);
    if (pending.length === 0 && !followLast) {
      current = candidate;
      break;
    }
    const target = linkTarget(candidate);
    if (target === null) return null;
    if (target !== undefined) {
      if (++hops > maxLinkHops) return null;
      if (target.startsWith("/")) current = "/";
      pending.unshift(...components(target));
      continue;
    }
    current = candidate;
  }
  return current;
}

function matchesComponent(pattern: string, text: string): boolean {
  let p = 0;
  let t = 0;
  let starP = -1;
  let starT = 0;
  while (t < text.length) {
    if (p < pattern.length && (pattern[p] === "?" || pattern[p] === text[t])) {
      p++;
      t++;
    } else if (p < pattern.length && pattern[p] === "*") {
      starP = p++;
      starT = t;
    } else if (starP !== -1) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.length && pattern[p] === "*") p++;
  return p === pattern.length;
}

function matchesComponents(pattern: string[], p: number, path: string[], t: number): boolean {
  if (p === pattern.length) return t === path.length;
  if (pattern[p] === "**") {
    for (let skip = t; skip <= path.length; skip++) {
      if (matchesComponents(pattern, p + 1, path, skip)) return true;
    }
    return false;
  }
  return t < path.length && matchesComponent(pattern[p], path[t]) && matchesComponents(pattern, p + 1, path, t + 1);
}

const hasWildcard = (component: string) => /[*?]/.test(component);

/** "*" within one component, "**" any number of components, "?" one character. */
export function matchesPath(pattern: string, canonicalPath: string): boolean {
  if (!pattern.startsWith("/")) return false;
  const parts = components(pattern);
  let literal = "";
  let firstWild = 0;
  while (firstWild < parts.length && !hasWildcard(parts[firstWild])) {
    if (parts[firstWild] === "..") return false;
    literal += `/${parts[firstWild]}`;
    firstWild++;
  }
  const base = canonicalize(literal === "" ? "/" : literal);
  if (base === null) return false;
  const resolved = [...components(base), ...parts.slice(firstWild)];
  return matchesComponents(resolved, 0, components(canonicalPath), 0);
}

/** "*" matches any remainder; anything else literally. */
export function matchesUrl(pattern: string, url: string): boolean {
  const star = pattern.indexOf("*");
  if (star === -1 || star + 1 !== pattern.length) return pattern === url;
  return url.slice(0, star) === pattern.slice(0, star);
}
