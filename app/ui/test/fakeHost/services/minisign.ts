// The shell's minisign check (app/services/updater/Minisign.cpp) with Node's Ed25519.
import { createHash, createPublicKey, verify as verifySignature, type KeyObject } from "node:crypto";

export interface MinisignKey {
  keyId: Buffer;
  key: KeyObject;
}

const ED25519_SPKI_PREFIX = Buffer.from("302a300506032b6570032100", "hex");

const lines = (text: string) =>
  text
    .split("\n")
    .map((line) => line.replace(/\r$/, ""))
    .filter((line) => line !== "");

const decode = (text: string) => Buffer.from(text.trim(), "base64");

/** The file's own text: as given when it has a comment line, else decoded first. */
const fileText = (given: string) => (given.includes("untrusted comment:") ? given : decode(given).toString("utf8"));

export function parsePublicKey(text: string): MinisignKey {
  for (const line of [...lines(fileText(text)), ...lines(text)]) {
    if (line.startsWith("untrusted comment:")) continue;
    const bytes = decode(line);
    if (bytes.length === 42 && bytes.subarray(0, 2).toString("latin1") === "Ed") {
      return {
        keyId: bytes.subarray(2, 10),
        key: createPublicKey({ key: Buffer.concat([ED25519_SPKI_PREFIX, bytes.subarray(10)]), format: "der", type: "spki" }),
      };
    }
  }
  throw "the update key is not a minisign public key";
}

/** Answers the trusted comment, which the signature vouches for besides the data. */
export function verifyMinisign(key: MinisignKey, data: Buffer, signature: string): string {
  const parts = lines(fileText(signature));
  if (parts.length < 4 || !parts[0].startsWith("untrusted comment:") || !parts[2].startsWith("trusted comment: ")) {
    throw "the update's signature is malformed";
  }
  const signed = decode(parts[1]);
  const global = decode(parts[3]);
  if (signed.length !== 74 || global.length !== 64) throw "the update's signature is malformed";
  const algorithm = signed.subarray(0, 2).toString("latin1");
  if (algorithm !== "Ed" && algorithm !== "ED") throw "the update's signature uses an unknown algorithm";
  if (!signed.subarray(2, 10).equals(key.keyId)) throw "the update was signed with another key";
  const sig = signed.subarray(10);
  const message = algorithm === "ED" ? createHash("blake2b512").update(data).digest() : data;
  if (!verifySignature(null, message, key.key, sig)) throw "the update's signature does not match the package";
  const comment = parts[2].slice("trusted comment: ".length);
  const trusted = Buffer.concat([sig, Buffer.from(comment, "utf8")]);
  if (!verifySignature(null, trusted, key.key, global)) throw "the update's trusted comment is not signed";
  return comment;
}

/** The trusted comment must name the offered release: its version and its package's file. */
export function requireSignedRelease(comment: string, release: { version: string; url: string }): void {
  const fields = new Map(
    comment.split("\t").flatMap((field) => (field.includes(":") ? [[field.slice(0, field.indexOf(":")), field.slice(field.indexOf(":") + 1)] as const] : [])),
  );
  const version = fields.get("version") ?? "";
  const file = fields.get("file") ?? "";
  if (version === "" || file === "") throw "the update's signature does not name its version and file";
  if (version !== release.version) throw `the update's signature is for version ${version}, not ${release.version}`;
  const offered = decodeURIComponent(new URL(release.url).pathname.split("/").pop() ?? "");
  if (file !== offered) throw `the update's signature is for the file ${file}, not ${offered}`;
}
