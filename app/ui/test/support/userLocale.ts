// The pages run with the user's language as their default locale; Node's is the test
// machine's. This gives the pages' default a locale of the test's choosing.
import { vi } from "vitest";

/** Runs `body` with `toLocaleLowerCase()` without a locale lowering as `locale` does ("I" to "ı" in "tr-TR"). */
export function withDefaultCaseLocale<T>(locale: string, body: () => T): T {
  const lower = String.prototype.toLocaleLowerCase;
  const spy = vi.spyOn(String.prototype, "toLocaleLowerCase").mockImplementation(function (this: string, locales?: Intl.LocalesArgument) {
    return lower.call(this, locales ?? locale);
  });
  try {
    return body();
  } finally {
    spy.mockRestore();
  }
}
