import { useEffect, useMemo, useRef, useState } from "react";
import type { MicMuteState } from "../engine/EngineValues";
import { DiscardMessage } from "../onboarding/DiscardMessage";
import { AudioRouteNotice } from "../popover/AudioRouteNotice";
import { isMuted, muteKey, muteReasonText, parseMuteState, UNKNOWN_MUTE_STATE } from "../popover/MicMute";
import type { OutputRouteNotice } from "../recording/OutputRoute";
import type { Theme } from "../settings/Settings";
import { applyTheme } from "../theme/applyTheme";
import { installDragRegions } from "../ui/DragRegion";
import { formatElapsed, levelPercent } from "../ui/TimeFormat";
import { sendToShell, useHostEvent } from "../shared/windowPage";
import { DragDots, ExpandGlyph, MicGlyph, OpenGlyph, PauseGlyph, PlayGlyph, SpeakerGlyph, StopGlyph } from "./WidgetGlyphs";
import { levelsFor, miniMeterLit, MINI_METER_HEIGHTS, PresentationHandshake, SILENT_DBFS, type WidgetLevels, type WidgetPhase } from "./WidgetModel";
import { Button } from "../ui/Button";
import "../shared/recordingWindow.css";
import "./widget.css";
import { loggedPage } from "../shared/InteractionLogging";

export interface WidgetState {
  meetingId: number;
  phase: WidgetPhase;
  title: string;
  elapsedS: number;
  theme: Theme;
  inputName: string;
  expanded: boolean;
  micMute: MicMuteState;
  discardNotice?: { minDurationS: number };
  inputWarning?: string;
  trackWarnings: string[];
  outputNotice?: OutputRouteNotice;
  noticeForced?: true;
}

const phases: readonly WidgetPhase[] = ["recording", "paused", "stopping", "idle"];

export function parseWidgetState(value: unknown): WidgetState | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (!Number.isInteger(v.meetingId) || !phases.includes(v.phase as WidgetPhase)) return null;
  const discard = v.discardNotice as { minDurationS?: unknown } | undefined;
  const notice = v.outputNotice as OutputRouteNotice | undefined;
  return {
    meetingId: v.meetingId as number,
    phase: v.phase as WidgetPhase,
    title: typeof v.title === "string" && v.title !== "" ? v.title : "Recording",
    elapsedS: typeof v.elapsedS === "number" ? v.elapsedS : 0,
    theme: v.theme === "light" || v.theme === "dark" ? v.theme : "system",
    inputName: typeof v.inputName === "string" && v.inputName !== "" ? v.inputName : "Microphone",
    expanded: v.expanded === true,
    micMute: parseMuteState(v.micMute) ?? UNKNOWN_MUTE_STATE,
    ...(discard && typeof discard.minDurationS === "number" ? { discardNotice: { minDurationS: discard.minDurationS } } : {}),
    ...(typeof v.inputWarning === "string" ? { inputWarning: v.inputWarning } : {}),
    trackWarnings: Array.isArray(v.trackWarnings) ? v.trackWarnings.filter((w): w is string => typeof w === "string") : [],
    ...(notice && (notice.kind === "speaker" || notice.kind === "question") ? { outputNotice: notice } : {}),
    ...(v.noticeForced === true ? { noticeForced: true as const } : {}),
  };
}

const send = (event: string, payload: unknown) => void sendToShell(event, payload).catch((error) => console.error("Widget error:", error));
const action = (payload: Record<string, unknown>) => send("tolvek:widget-action", payload);

function MiniMeter({ label, dbfs, silent }: { label: string; dbfs: number; silent: boolean }) {
  const lit = miniMeterLit(dbfs, silent);
  return (
    <span className="widget-mini-meter" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={silent ? 0 : Math.round(levelPercent(dbfs))}>
      {MINI_METER_HEIGHTS.map((height, index) => (
        <span
          key={index}
          className={`widget-mini-bar${index < lit ? (index < 4 ? " lit-accent" : " lit-ok") : ""}`}
          style={{ height }}
        />
      ))}
    </span>
  );
}

function Meter({ name, dbfs, muted, paused }: { name: "mic" | "system"; dbfs: number; muted: boolean; paused: boolean }) {
  const value = muted ? "Muted" : paused ? "Paused" : `${Math.round(dbfs)} dB`;
  return (
    <div className="level-meter widget-meter">
      <span className="level-meter-name">
        {name === "mic" ? <MicGlyph muted={muted} /> : <SpeakerGlyph />} {name}
      </span>
      <span className="level-meter-track">
        <span className="level-meter-fill" style={{ width: `${muted || paused ? 0 : levelPercent(dbfs)}%` }} />
      </span>
      <span className="level-meter-value">{value}</span>
    </div>
  );
}

/** The floating capsule that stays on screen while a meeting records; its pointer interactions go to its own interaction log. */
export const WidgetPage = loggedPage("widget", WidgetView);

function WidgetView() {
  const handshake = useMemo(() => new PresentationHandshake(), []);
  const [state, setState] = useState<WidgetState | null>(null);
  const [presentation, setPresentation] = useState(handshake.presentation);
  const [levels, setLevels] = useState<WidgetLevels>({ micDbfs: SILENT_DBFS, systemDbfs: SILENT_DBFS });
  const [pendingMute, setPendingMute] = useState<string | null>(null);
  const shownMeeting = useRef<number | undefined>(undefined);

  useEffect(() => installDragRegions(document), []);
  useEffect(() => applyTheme(state?.theme ?? "system"), [state?.theme]);

  useHostEvent<unknown>("tolvek:widget-state", (payload) => {
    const next = parseWidgetState(payload);
    if (next === null) return;
    if (next.meetingId !== shownMeeting.current) setLevels({ micDbfs: SILENT_DBFS, systemDbfs: SILENT_DBFS });
    shownMeeting.current = next.meetingId;
    const request = handshake.onState({ meetingId: next.meetingId, phase: next.phase, expanded: next.expanded });
    if (request !== null) send("tolvek:widget-resize-request", request);
    setPresentation(handshake.presentation);
    setPendingMute((pending) => (pending !== null && pending !== muteKey(next.micMute) ? null : pending));
    setState(next);
  });
  useHostEvent<unknown>("tolvek:widget-levels", (payload) => {
    const reading = levelsFor(shownMeeting.current, payload);
    if (reading !== null) setLevels(reading);
  });
  useHostEvent<{ requestId?: unknown; presentation?: unknown }>("tolvek:widget-resize-ready", (payload) => {
    if (payload !== null && handshake.onReady(payload)) setPresentation(handshake.presentation);
  });

  if (state === null) return null;
  if (state.phase === "idle") {
    return state.discardNotice ? (
      <div className="widget-discard" role="status" data-drag-region>
        <DiscardMessage minDurationS={state.discardNotice.minDurationS} />
      </div>
    ) : null;
  }

  const stopping = state.phase === "stopping";
  const paused = state.phase === "paused";
  const expanded = presentation === "expanded" && !stopping;
  const mute = state.micMute;
  const muted = isMuted(mute);
  const canMute = mute.canSet;
  const reason = mute.canSet ? null : muteReasonText(mute.reason);
  const pending = pendingMute !== null;
  const pressMute = () => {
    if (!mute.canSet || pending || stopping) return;
    setPendingMute(muteKey(mute));
    action({ action: "set-mic-muted", muted: !mute.muted });
  };
  const toggle = () =>
    send("tolvek:widget-toggle", {
      expanded: !state.expanded,
      ...(state.expanded && state.noticeForced ? { dismissNotice: true } : {}),
    });
  const muteName = muted ? "Unmute microphone" : "Mute microphone";
  const toggleButton = (
    <Button
      variant="bare"
      className="widget-icon-button"
      aria-label={expanded ? "Collapse widget" : "Expand widget"}
      title={expanded ? "Collapse widget" : "Expand widget"}
      aria-expanded={expanded}
      disabled={stopping}
      onClick={toggle}
    >
      <ExpandGlyph expanded={expanded} />
    </Button>
  );

  return (
    <div className={`widget${expanded ? " widget-expanded" : ""}${paused ? " widget-paused" : ""}`} data-drag-region>
      <div className="widget-header" data-drag-region>
        <span className="widget-handle" aria-hidden="true">
          <DragDots />
        </span>
        {paused ? (
          <span className="widget-pause-mark" aria-label="Paused" role="img">
            <PauseGlyph />
          </span>
        ) : (
          <span className="widget-dot" aria-label="Recording" role="img" />
        )}
        <span className="widget-elapsed" aria-label="Elapsed recording time">
          {formatElapsed(state.elapsedS)}
        </span>
        {expanded ? (
          <>
            <span className="widget-title" title={state.title}>
              {state.title}
            </span>
            <Button variant="bare" className="widget-icon-button" aria-label="Open Tolvek" title="Open Tolvek" disabled={stopping} onClick={() => action({ action: "open" })}>
              <OpenGlyph />
            </Button>
            {toggleButton}
          </>
        ) : (
          <>
            {muted ? (
              <span className="widget-muted-word">Muted</span>
            ) : (
              <span className="widget-mini-meters">
                <MiniMeter label="Microphone level" dbfs={levels.micDbfs} silent={paused} />
                <MiniMeter label="System level" dbfs={levels.systemDbfs} silent={paused} />
              </span>
            )}
            <Button
              variant="bare"
              className="widget-icon-button"
              aria-label={canMute ? muteName : `Mute unavailable: ${reason}`}
              title={canMute ? muteName : "Mute unavailable"}
              aria-disabled={!canMute || undefined}
              disabled={stopping || (canMute && pending)}
              onClick={pressMute}
            >
              <MicGlyph muted={muted} />
            </Button>
            <Button
              variant="bare"
              className="widget-icon-button"
              aria-label={paused ? "Resume recording" : "Pause recording"}
              title={paused ? "Resume recording" : "Pause recording"}
              disabled={stopping}
              onClick={() => action({ action: paused ? "resume" : "pause" })}
            >
              {paused ? <PlayGlyph /> : <PauseGlyph />}
            </Button>
            <Button variant="bare" className="widget-icon-button widget-stop" aria-label="Stop recording" title="Stop recording" disabled={stopping} onClick={() => action({ action: "stop" })}>
              <StopGlyph />
            </Button>
            {toggleButton}
          </>
        )}
      </div>
      <div className="widget-panel" inert={!expanded} aria-hidden={!expanded || undefined}>
        <div className="widget-panel-content">
          <Meter name="mic" dbfs={levels.micDbfs} muted={muted} paused={paused} />
          <Meter name="system" dbfs={levels.systemDbfs} muted={false} paused={paused} />
          <p className="widget-input" aria-label={`Current input: ${state.inputName}`}>
            <MicGlyph muted={muted} /> {state.inputName}
          </p>
          {reason !== null && <p className="widget-reason">{reason}</p>}
          <AudioRouteNotice
            inputWarning={state.inputWarning}
            trackWarnings={state.trackWarnings}
            outputNotice={state.outputNotice}
            micMuted={muted}
            active={expanded}
            onAnswer={(uid, answer) => action({ action: "answer-output-route", uid, answer })}
          />
          <div className="widget-buttons">
            <Button variant="framed" className="widget-button" disabled={stopping || !canMute || pending} onClick={pressMute}>
              {muted ? "Unmute" : "Mute"}
            </Button>
            <Button variant="framed" className="widget-button" disabled={stopping} onClick={() => action({ action: paused ? "resume" : "pause" })}>
              {paused ? "Resume" : "Pause"}
            </Button>
            <Button variant="framed" className="widget-button widget-button-primary" disabled={stopping} onClick={() => action({ action: "stop" })}>
              Stop
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
