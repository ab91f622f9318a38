// The main window's hooks behind the effects `show_prompt` and `close_prompt`: placing and
// showing the prompt window, then asking it for the new meeting's title.
import { errorText } from "../shared/errors";
import { findWindow, primaryMonitor, type HostWindow, type Monitor } from "../host/window";
import { PromptHandshake } from "./PromptHandshake";

export const PROMPT_WIDTH = 456;
export const PROMPT_HEIGHT = 86;
export const PROMPT_HEIGHT_NEW_APP = 126;

export interface PromptWindowDependencies {
  handshake: PromptHandshake;
  /** The stored `consentReminder` setting, read at each show. */
  consentReminder(): Promise<boolean>;
  findWindow?: (label: string) => Promise<HostWindow | null>;
  primaryMonitor?: () => Promise<Monitor | null>;
}

class Abandoned extends Error {}

/** Shows and hides the prompt window; the handshake's own lines go to the latest show's log. */
export class PromptWindow {
  private generation = 0;
  private target: (line: string) => void = () => undefined;
  private meetingId: number | null = null;
  private lastPosition = { x: 0, y: 0 };
  private readonly find: (label: string) => Promise<HostWindow | null>;
  private readonly primary: () => Promise<Monitor | null>;

  constructor(private readonly deps: PromptWindowDependencies) {
    this.find = deps.findWindow ?? findWindow;
    this.primary = deps.primaryMonitor ?? primaryMonitor;
  }

  /** Where the handshake logs: the show in progress. */
  log(line: string): void {
    this.target(line);
  }

  async showPrompt(meetingId: number, prefill: string, logger: (line: string) => void, newApp?: { bundleId: string; name: string }): Promise<void> {
    const mine = this.generation;
    this.target = logger;
    this.meetingId = meetingId;
    const step = async <T>(name: string, run: () => Promise<T>): Promise<T> => {
      if (this.generation !== mine) {
        logger(`[prompt] abandoned after close meeting ${meetingId} before ${name}`);
        throw new Abandoned();
      }
      logger(`[prompt] ${name} start meeting ${meetingId}`);
      const result = await run();
      logger(`[prompt] ${name} done meeting ${meetingId}`);
      return result;
    };
    try {
      logger(`[prompt] show requested for meeting ${meetingId} (${prefill})`);
      const window = await step("lookup", () => this.find("prompt"));
      logger(`[prompt] window ${window ? "found" : "missing"} meeting ${meetingId}`);
      if (window === null) {
        logger(`[prompt] window not found for meeting ${meetingId}`);
        return;
      }
      const monitor = (await step("currentMonitor", () => window.currentMonitor().catch(() => null))) ?? (await step("primaryMonitor", () => this.primary()));
      const height = newApp !== undefined ? PROMPT_HEIGHT_NEW_APP : PROMPT_HEIGHT;
      await step("setSize", () => window.setSize(PROMPT_WIDTH, height, "Logical"));
      let position = this.lastPosition;
      if (monitor !== null) {
        const area = monitor.workArea;
        position = {
          x: area.position.x + (area.size.width - PROMPT_WIDTH * monitor.scaleFactor) / 2,
          y: area.position.y + 8,
        };
        logger(`[prompt] monitor found for meeting ${meetingId}`);
      } else {
        logger(`[prompt] no monitor found for meeting ${meetingId}, using ${position.x},${position.y}`);
      }
      this.lastPosition = position;
      await step("setPosition", () => window.setPosition(position.x, position.y, "Physical"));
      await step("show", () => window.show());
      await step("setFocus", () => window.setFocus());
      let consentReminder = true;
      await step("handshake request", async () => {
        logger(`[prompt] handshake request sent meeting ${meetingId}`);
        try {
          consentReminder = await this.deps.consentReminder();
        } catch {
          logger(`[prompt] consent reminder preference unavailable for meeting ${meetingId}; using enabled`);
        }
      });
      await step("consent reminder setting", async () => {
        this.deps.handshake
          .request(meetingId, prefill, consentReminder, newApp)
          .catch((error) => logger(`[prompt] request ended for meeting ${meetingId}: ${errorText(error)}`));
      });
    } catch (error) {
      if (error instanceof Abandoned) return;
      throw error;
    }
  }

  async closePrompt(): Promise<void> {
    this.generation += 1;
    const logger = this.target;
    logger(`[prompt] close requested for meeting ${this.meetingId ?? "unknown"}`);
    this.deps.handshake.cancel("prompt closed");
    const window = await this.find("prompt");
    logger(`[prompt] window ${window ? "found" : "missing"} for close`);
    if (window === null) return;
    logger("[prompt] hide start");
    await window.hide();
    logger("[prompt] hide done");
  }
}
