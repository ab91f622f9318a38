// The whole recording runtime as the helpers that run its effects, recorder and user
// operations see it: its core and the parts it owns. The runtime stands above all of them.
import type { LibraryUpkeep } from "../upkeep/LibraryUpkeep";
import type { DebugCapture } from "./DebugCapture";
import type { DiscardNoticeTimer } from "./DiscardNotice";
import type { MicWatch } from "./MicWatch";
import type { RuntimeCore } from "./RuntimeCore";
import type { TrayTicker } from "./TrayTicker";
import type { VoiceprintJobs } from "./VoiceprintJobs";

export interface RuntimeShape extends RuntimeCore {
  readonly debug: DebugCapture;
  readonly watch: MicWatch;
  readonly upkeep: LibraryUpkeep;
  readonly tray: TrayTicker;
  readonly voiceprints: VoiceprintJobs;
  readonly discardNotice: DiscardNoticeTimer;
}
