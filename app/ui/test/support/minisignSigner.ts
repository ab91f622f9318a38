// A minisign key pair made in the test, and signatures in the format the updater checks:
// the public-key file and the signature file, each given as base64 of the file's text.
import { createHash, generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";

export interface TestSigner {
  /** Base64 of the public-key file, as the application's configuration holds it. */
  publicKey: string;
  /** Base64 of the signature file of `data` (prehashed, as minisign signs by default). */
  sign(data: Buffer, trustedComment?: string): string;
}

const b64 = (bytes: Buffer | string) => Buffer.from(bytes).toString("base64");

/** The trusted comment the release process signs: the package's file and the release's version. */
export const releaseComment = (version: string, file = `tolvek-${version}.tar.gz`): string =>
  `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${file}\tversion:${version}`;

export function makeSigner(): TestSigner {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const keyId = randomBytes(8);
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  const idText = Buffer.from(keyId).reverse().toString("hex").toUpperCase();
  const keyFile = `untrusted comment: minisign public key ${idText}\n${b64(Buffer.concat([Buffer.from("Ed"), keyId, raw]))}\n`;
  return {
    publicKey: b64(keyFile),
    sign: (data, trustedComment = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:tolvek.tar.gz`) =>
      b64(signatureFile(privateKey, keyId, data, trustedComment)),
  };
}

function signatureFile(key: KeyObject, keyId: Buffer, data: Buffer, trustedComment: string): string {
  const signature = sign(null, createHash("blake2b512").update(data).digest(), key);
  const global = sign(null, Buffer.concat([signature, Buffer.from(trustedComment, "utf8")]), key);
  return [
    "untrusted comment: signature from minisign secret key",
    b64(Buffer.concat([Buffer.from("ED"), keyId, signature])),
    `trusted comment: ${trustedComment}`,
    b64(global),
    "",
  ].join("\n");
}
