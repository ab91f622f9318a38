// The pages' modules stand on one another and never in a ring: no module imports, directly
// or through others, a module that imports it back. A ring has no bottom to read or test
// from, and at run time one of its modules sees the others half loaded. Type imports count
// too: a type two modules share belongs in a module below both.
//
// The rule reads the linted file's own imports from its syntax and those of every other
// module from the files on disk, and reports each import that leads back into the linted
// file, with the shortest way round.
import fs from "node:fs";
import path from "node:path";
import ts from "typescript";

const SCRIPT_EXTENSIONS = [".ts", ".tsx", ".js", ".jsx", ".mjs"];

function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

/** The module a relative specifier names, or null for a package, a style sheet or nothing. */
export function resolveModule(fromFile, specifier) {
  if (!/^\.\.?(\/|$)/.test(specifier)) return null;
  const base = path.resolve(path.dirname(fromFile), specifier);
  const candidates = [
    base,
    ...SCRIPT_EXTENSIONS.map((extension) => base + extension),
    ...SCRIPT_EXTENSIONS.map((extension) => path.join(base, `index${extension}`)),
  ];
  return candidates.find((file) => SCRIPT_EXTENSIONS.includes(path.extname(file)) && isFile(file)) ?? null;
}

// Parsed imports by file, kept while the file's time stamp and size stay the same, so a
// run over the whole tree reads each module once and an editor sees its changes.
const parsed = new Map();

function importsOnDisk(file) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    return [];
  }
  const known = parsed.get(file);
  if (known && known.mtimeMs === stat.mtimeMs && known.size === stat.size) return known.imports;
  const text = fs.readFileSync(file, "utf8");
  const imports = ts
    .preProcessFile(text, true, true)
    .importedFiles.map((reference) => resolveModule(file, reference.fileName))
    .filter((target) => target !== null);
  parsed.set(file, { mtimeMs: stat.mtimeMs, size: stat.size, imports });
  return imports;
}

/**
 * The shortest chain of imports from `start` back to `target` ([start, ..., target]), or
 * null. `importsOf` gives a module's imports; modules in `dead` are known not to lead back,
 * and every module a fruitless search visits is added to it.
 */
export function chainBack(start, target, importsOf, dead = new Set()) {
  if (start === target) return [start];
  const cameFrom = new Map([[start, null]]);
  const queue = [start];
  for (let at = 0; at < queue.length; at++) {
    const file = queue[at];
    for (const next of importsOf(file)) {
      if (cameFrom.has(next) || dead.has(next)) continue;
      cameFrom.set(next, file);
      if (next === target) {
        const chain = [];
        for (let step = next; step !== null; step = cameFrom.get(step)) chain.unshift(step);
        return chain;
      }
      queue.push(next);
    }
  }
  for (const file of queue) dead.add(file);
  return null;
}

/** @type {import("eslint").Rule.RuleModule} */
export default {
  meta: {
    type: "problem",
    docs: { description: "Forbid import circles between modules" },
    schema: [],
    messages: {
      circle: "Import circle: {{chain}}. Move what both sides need into a module below them.",
    },
  },
  create(context) {
    const self = path.resolve(context.filename);
    // Each module's imports are asked for once while this file is linted.
    const memo = new Map();
    const importsOf = (file) => {
      if (!memo.has(file)) memo.set(file, importsOnDisk(file));
      return memo.get(file);
    };
    const dead = new Set();
    const named = (file) => path.relative(context.cwd, file);

    const check = (node, source) => {
      if (!source || source.type !== "Literal" || typeof source.value !== "string") return;
      const target = resolveModule(self, source.value);
      if (target === null) return;
      const chain = chainBack(target, self, importsOf, dead);
      if (chain === null) return;
      context.report({ node, messageId: "circle", data: { chain: [self, ...chain].map(named).join(" → ") } });
    };

    return {
      ImportDeclaration: (node) => check(node, node.source),
      ExportNamedDeclaration: (node) => check(node, node.source),
      ExportAllDeclaration: (node) => check(node, node.source),
      ImportExpression: (node) => check(node, node.source),
    };
  },
};
