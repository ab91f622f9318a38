/** The message of an error, or the text of any other thrown value. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export function toError(error: unknown): Error {
  return error instanceof Error ? error : new Error(errorText(error));
}
