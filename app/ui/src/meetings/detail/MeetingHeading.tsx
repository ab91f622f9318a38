// The meeting's editable title, a Bluetooth mark when it was recorded over a headset, and
// the one-line summary: date, time, length, source and speaker count.
import { counted } from "../../shared/counted";
import type { RefObject } from "react";
import { meetingAppName } from "../../recording/AutoRecording";
import type { MeetingRow, SegmentRow } from "../types";
import { BluetoothBadge, BLUETOOTH_CALL_QUALITY, WIRED_IS_BETTER, isBluetoothTransport } from "../../ui/BluetoothBadge";
import { clockOf, formatClockTime } from "../../ui/TimeFormat";
import { useTimeFormat } from "../../ui/TimeFormatContext";
import { summaryDate, voiceCount } from "./MeetingRules";
import { MeetingTitleField } from "./MeetingTitleField";

export interface MeetingHeadingProps {
  meeting: MeetingRow;
  segments: readonly SegmentRow[];
  /** The title as typed. */
  title: string;
  titleRef: RefObject<HTMLInputElement | null>;
  disabled: boolean;
  onTitle(title: string): void;
  onCommit(): void;
}

export function MeetingHeading({ meeting, segments, title, titleRef, disabled, onTitle, onCommit }: MeetingHeadingProps) {
  const timeFormat = useTimeFormat();
  const summary = [
    summaryDate(meeting.started_at),
    formatClockTime(meeting.started_at, timeFormat),
    clockOf(meeting.duration_s ?? 0).replace(/^00:/, ""),
    meeting.trigger_app ? meetingAppName(meeting.trigger_app) : "Manual",
    counted(voiceCount(segments), "speaker"),
  ].join(" · ");
  return (
    <header className="meeting-heading">
      <div className="meeting-title-row">
        <MeetingTitleField
          ref={titleRef}
          value={title}
          onChange={onTitle}
          onCommit={onCommit}
          onRevert={() => onTitle(meeting.title)}
          disabled={disabled}
        />
        {isBluetoothTransport(meeting.input_transport) ? (
          <BluetoothBadge
            variant="interactive"
            tooltipLabel={`Recorded over Bluetooth · ${meeting.input_name ?? "Bluetooth headset"}. ${BLUETOOTH_CALL_QUALITY}${WIRED_IS_BETTER}`}
          />
        ) : null}
      </div>
      <p className="meeting-summary" title={summary}>
        {summary}
      </p>
    </header>
  );
}
