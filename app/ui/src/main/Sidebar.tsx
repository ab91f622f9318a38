// The application's sidebar: the wordmark, the sections with their counts and keys, and
// the audio kept on disk with the live recording line.
import type { MeetingRow, SpeakerRow } from "../meetings/types";
import type { RecordingSnapshot } from "../recording/RecordingRuntime";
import { Keycap } from "../shortcuts/Keycap";
import { useBinding } from "../shortcuts/ShortcutContext";
import { BrandMark } from "../ui/BrandMark";
import { Button } from "../ui/Button";
import { Icon } from "../ui/Icon";
import { formatElapsed } from "../ui/TimeFormat";

const GB = 1073741824;
const MB = 1048576;
const METER_FULL = 10737418240;

export function audioOnDisk(bytes: number): string {
  return bytes >= GB ? `${(bytes / GB).toFixed(1)} GB` : `${(bytes / MB).toFixed(1)} MB`;
}

export interface SidebarProps {
  section: "meetings" | "speakers";
  meetings: readonly MeetingRow[];
  speakers: readonly SpeakerRow[];
  loading: boolean;
  snapshot: RecordingSnapshot | null;
  onNavigate(screen: "meetings" | "speakers"): void;
  /** While the settings overlay is open, Settings is the selected section. */
  settingsOpen?: boolean;
  onOpenSettings?(): void;
  /** Opens the command bar without the screen's actions. */
  onSearch?(): void;
  /** Stale notes being written again behind the lists, while it lasts. */
  regenerating?: { completed: number; total: number } | null;
}

function NavButton({ label, icon, count, selected, command, disabled, onClick }: { label: string; icon: string; count?: number; selected: boolean; command: string; disabled?: boolean; onClick(): void }) {
  const chord = useBinding(command);
  return (
    <Button variant="bare" className={selected ? "sidebar-item selected" : "sidebar-item"} aria-current={selected ? "page" : undefined} disabled={disabled} onClick={onClick}>
      <Icon name={icon} />
      <span className="sidebar-label">{label}</span>
      <span className="sidebar-count">{count}</span>
      <Keycap chord={chord} size="small" />
    </Button>
  );
}

export function Sidebar({ section, meetings, speakers, loading, snapshot, onNavigate, settingsOpen = false, onOpenSettings, onSearch, regenerating = null }: SidebarProps) {
  const barChord = useBinding("command-bar.open");
  const bytes = meetings.reduce((sum, meeting) => sum + (meeting.audio_bytes || 0), 0);
  const live = snapshot !== null && snapshot.tray !== "idle" && snapshot.phase !== "idle";
  const grace = snapshot?.graceRemainingS;
  return (
    <nav className="sidebar" aria-label="Application">
      <div className="sidebar-title" data-drag-region="">
        <BrandMark /> Tolvek
      </div>
      {onSearch ? (
        <Button variant="ghost" className="sidebar-search" onClick={onSearch}>
          <Icon name="search" />
          <span className="sidebar-label">Search or jump to</span>
          <Keycap chord={barChord} size="small" />
        </Button>
      ) : null}
      <NavButton
        label="Meetings"
        icon="list"
        count={meetings.filter((meeting) => meeting.status !== "discarded").length}
        selected={!settingsOpen && section === "meetings"}
        command="navigation.meetings"
        onClick={() => onNavigate("meetings")}
      />
      <NavButton
        label="Speakers"
        icon="speakers"
        count={speakers.filter((speaker) => speaker.is_me !== 1).length}
        selected={!settingsOpen && section === "speakers"}
        command="navigation.speakers"
        onClick={() => onNavigate("speakers")}
      />
      {onOpenSettings ? (
        <NavButton label="Settings" icon="settings" selected={settingsOpen} command="navigation.settings" disabled={loading} onClick={onOpenSettings} />
      ) : null}
      <div className="sidebar-footer">
        {/* Background work is told down here, where its coming and going moves nothing the
            pointer may be on (above the lists it pushed every row down and back up). */}
        {regenerating ? (
          <div className="sidebar-work" role="status">
            Regenerating notes: {regenerating.completed} of {regenerating.total}
          </div>
        ) : null}
        <div className="disk-usage">
          <span>audio on disk</span> <span>{audioOnDisk(bytes)}</span>
        </div>
        <div className="disk-meter" aria-hidden="true">
          <div className="disk-meter-fill" style={{ width: `${Math.min(100, (bytes / METER_FULL) * 100)}%` }} />
        </div>
        {live ? (
          <div className="sidebar-live" role="status">
            <span className="live-dot" aria-hidden="true" /> {snapshot.title ?? "Recording"} · {formatElapsed(snapshot.elapsedS)}
            {snapshot.phase === "paused" ? " · paused" : grace !== undefined ? ` · stops in ${Math.ceil(grace)} s` : ""}
          </div>
        ) : null}
      </div>
    </nav>
  );
}
