/** The message of an error, or the text of any other thrown value. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export function toError(error: unknown): Error {
  return error instanceof Error ? error : new Error(errorText(error));
}

// The file service fails with "<code>: <system text>, <operation> '<path>'"; a person reads
// what went wrong in words instead.
const fileReasons: Readonly<Record<string, string>> = {
  ENOENT: "no such file",
  EACCES: "permission denied",
  EPERM: "permission denied",
  EISDIR: "it is a folder",
  ENOTDIR: "a folder on its path is a file",
  ENOSPC: "the disk is full",
  EDQUOT: "the disk quota is used up",
  EROFS: "the disk is read-only",
  EEXIST: "it exists already",
  ENAMETOOLONG: "the name is too long",
  EIO: "the disk could not be read or written",
};

/** A failed file operation as a sentence: "Could not read <path>: no such file". */
export function fileErrorSentence(action: "read" | "write", path: string, error: unknown): string {
  const text = errorText(error);
  const coded = /^([A-Z][A-Z0-9]+): ([^,]*)/.exec(text);
  const reason = coded ? (fileReasons[coded[1]] ?? coded[2].toLowerCase()) : text.replace(/\.$/, "");
  return `Could not ${action} ${path}: ${reason}`;
}
