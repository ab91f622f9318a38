// Real application icons from the engine's app-icon query: asked one after another, once
// per application for the page's life; a failure is remembered as "no icon".
import { readAppIcon } from "../engine/EngineCommands";

export type IconReader = (bundleId: string) => Promise<string | undefined>;

export class AppIconCache {
  private readonly answers = new Map<string, Promise<string | null>>();
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private readonly read: IconReader = (bundleId) => readAppIcon(bundleId)) {}

  icon(bundleId: string): Promise<string | null> {
    let answer = this.answers.get(bundleId);
    if (!answer) {
      answer = this.queue.then(
        () => this.read(bundleId).then((url) => url ?? null, () => null),
        () => null,
      );
      this.queue = answer;
      this.answers.set(bundleId, answer);
    }
    return answer;
  }
}

export const appIcons = new AppIconCache();
