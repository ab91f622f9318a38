// The meeting view's top bar: back to the list, the title, the save state and the
// meeting's actions.
import { useRef, useState } from "react";
import { Button } from "../../ui/Button";
import { FloatingLayer } from "../../ui/FloatingLayer";
import { Icon } from "../../ui/Icon";
import { MenuItem } from "../../ui/MenuOption";
import { StatusTag } from "../../ui/StatusTag";
import { Tooltip } from "../../ui/Tooltip";
import { useCommand } from "../../shortcuts/ShortcutContext";

export interface MeetingTopBarProps {
  title: string;
  loaded: boolean;
  unassigned: number;
  operating: boolean;
  busy: boolean;
  copied: boolean;
  canRetry: boolean;
  canDelete: boolean;
  folderExists: boolean;
  deletedCount: number;
  menuButtonRef: React.RefObject<HTMLButtonElement | null>;
  onBack(): void;
  onCopy(): void;
  onRetry(): void;
  onShowFolder(): void;
  onDeletedText(): void;
  onDelete(): void;
}

export function MeetingTopBar(props: MeetingTopBarProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = props.menuButtonRef;
  const choose = (run: () => void) => () => {
    setMenuOpen(false);
    run();
  };
  const closeMenu = () => {
    setMenuOpen(false);
    menuButton.current?.focus();
  };
  useCommand("overlay.dismiss", { run: closeMenu }, menuOpen);
  const menuRef = useRef<HTMLDivElement>(null);
  return (
    <div className="meeting-top-bar" role="group" aria-label="Meeting controls" data-drag-region="">
      <div className="meeting-top-left">
        <Button variant="ghost" size="sm" disabled={props.operating} onClick={props.onBack}>
          <Icon name="back" /> Meetings
        </Button>
        <span className="meeting-crumb" aria-hidden="true">
          ›
        </span>
        <span className="meeting-crumb-title" dir="auto">
          {props.title}
        </span>
        {props.unassigned > 0 ? <StatusTag state="attention">{props.unassigned} UNASSIGNED</StatusTag> : null}
      </div>
      {props.loaded ? (
        <div className="meeting-top-right">
          {props.operating ? (
            <span className="save-indicator" aria-label="Saving meeting">
              Saving…
            </span>
          ) : (
            <span className="save-indicator">
              <Icon name="check" size={12} /> {props.copied ? "Copied" : "Saved"}
            </span>
          )}
          <Tooltip label="Copy transcript" action="meeting.copy-transcript">
            <Button variant="ghost" iconOnly aria-label="Copy transcript" disabled={props.busy} onClick={props.onCopy}>
              <Icon name="copy" />
            </Button>
          </Tooltip>
          {props.canRetry ? (
            <Tooltip label="Retry transcription" action="meeting.retry-transcription">
              <Button variant="ghost" iconOnly aria-label="Retry transcription" disabled={props.busy} onClick={props.onRetry}>
                <Icon name="retry" />
              </Button>
            </Tooltip>
          ) : null}
          <Button
            ref={menuButton}
            variant="ghost"
            iconOnly
            aria-label="More meeting actions"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
          >
            <Icon name="more" />
          </Button>
          <FloatingLayer open={menuOpen} anchor={menuButton.current} align="end" onDismiss={() => setMenuOpen(false)}>
            <div ref={menuRef} role="menu" aria-label="Meeting actions">
              <Tooltip label={props.folderExists ? "Show in file manager" : "Folder not found"} placement="left">
                <MenuItem disabled={props.busy || !props.folderExists} onChoose={choose(props.onShowFolder)}>
                  Show in file manager
                </MenuItem>
              </Tooltip>
              <Tooltip label={props.deletedCount > 0 ? "Restore deleted or hidden text" : "No text is deleted"} placement="left">
                <MenuItem disabled={props.busy || props.deletedCount === 0} onChoose={choose(props.onDeletedText)}>
                  {props.deletedCount > 0 ? `Deleted text (${props.deletedCount})` : "Deleted text"}
                </MenuItem>
              </Tooltip>
              {props.canDelete ? (
                <MenuItem className="menu-destructive" disabled={props.busy} onChoose={choose(props.onDelete)}>
                  Delete meeting
                </MenuItem>
              ) : null}
            </div>
          </FloatingLayer>
        </div>
      ) : null}
    </div>
  );
}
