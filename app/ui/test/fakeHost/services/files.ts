import {
  appendFileSync,
  existsSync,
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmdirSync,
  rmSync,
  statSync,
  writeFileSync,
  type Stats,
} from "node:fs";
import type { FakeHost } from "../FakeHost";
import { checkedPath, stringArg } from "./arguments";

const fileInfo = (info: Stats) => ({
  size: info.size,
  mtime: info.mtimeMs,
  isFile: info.isFile(),
  isDirectory: info.isDirectory(),
  isSymlink: info.isSymbolicLink(),
});

// As the shell reads a text file: a UTF-8 byte order mark is dropped, one of UTF-16 decodes
// the rest from UTF-16, and bytes that are no UTF-8 become U+FFFD.
function decodeTextFile(bytes: Uint8Array): string {
  const encoding = bytes[0] === 0xff && bytes[1] === 0xfe ? "utf-16le" : bytes[0] === 0xfe && bytes[1] === 0xff ? "utf-16be" : "utf-8";
  return new TextDecoder(encoding).decode(bytes);
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

// As the shell lists a name: bytes that are not UTF-8 are written "\xE9". A byte that starts
// no valid sequence is escaped alone; the bytes after it in the same broken sequence are
// continuation bytes, which start none either, so this matches escaping whole broken parts.
function shownName(bytes: Buffer): string {
  let shown = "";
  for (let i = 0; i < bytes.length; ) {
    let taken = 0;
    for (let length = 1; length <= 4 && taken === 0 && i + length <= bytes.length; length++) {
      try {
        shown += strictUtf8.decode(bytes.subarray(i, i + length));
        taken = length;
      } catch {
        // Not a whole character yet.
      }
    }
    if (taken === 0) shown += `\\x${bytes[i].toString(16).toUpperCase().padStart(2, "0")}`;
    i += Math.max(taken, 1);
  }
  return shown;
}

// File operations on the paths the access check settled (canonical, in scope).
export function registerFiles(host: FakeHost): void {
  const commands = host.commands;
  commands.set("fs.exists", (call) => existsSync(checkedPath(call)));
  commands.set("fs.stat", (call) => fileInfo(statSync(checkedPath(call))));
  commands.set("fs.lstat", (call) => fileInfo(lstatSync(checkedPath(call))));
  commands.set("fs.readDir", (call) =>
    readdirSync(checkedPath(call), { withFileTypes: true, encoding: "buffer" })
      .map((entry) => ({
        name: shownName(entry.name),
        isFile: entry.isFile(),
        isDirectory: entry.isDirectory(),
        isSymlink: entry.isSymbolicLink(),
      }))
      .sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name))),
  );
  commands.set("fs.readTextFile", (call) => decodeTextFile(readFileSync(checkedPath(call))));
  commands.set("fs.writeTextFile", (call) => {
    const contents = stringArg(call, "contents");
    // As the shell's: new files and folders are the user's alone.
    if (call.args.append === true) appendFileSync(checkedPath(call), contents, { mode: 0o600 });
    else writeFileSync(checkedPath(call), contents, { mode: 0o600 });
    return null;
  });
  commands.set("fs.mkdir", (call) => void mkdirSync(checkedPath(call), { recursive: call.args.recursive === true, mode: 0o700 }));
  // Without `recursive` an empty folder goes too; links are removed, never followed.
  commands.set("fs.remove", (call) => {
    const path = checkedPath(call);
    if (call.args.recursive !== true && lstatSync(path).isDirectory()) rmdirSync(path);
    else rmSync(path, { recursive: call.args.recursive === true });
  });
  commands.set("fs.rename", (call) => renameSync(checkedPath(call, "oldPath"), checkedPath(call, "newPath")));
}
