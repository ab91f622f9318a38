import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { openExternal, privacySettingsUrlForMissing } from "../engine/EnginePresentation";
import { DiscardMessage } from "../onboarding/DiscardMessage";
import { PermissionWarning } from "../onboarding/PermissionWarning";
import { bluetoothInputWarning, isBluetoothTransport } from "../recording/WindowLayout";
import { applyTheme } from "../theme/applyTheme";
import { Button } from "../ui/Button";
import { Notice } from "../ui/Notice";
import { SourceAppIcon } from "../ui/SourceAppIcon";
import { StatusTag } from "../ui/StatusTag";
import { formatElapsed, levelPercent } from "../ui/TimeFormat";
import { sendToShell, useHostEvent } from "../shared/windowPage";
import { DownloadGlyph, MicGlyph, SpeakerGlyph } from "../widget/WidgetGlyphs";
import { AudioRouteNotice } from "./AudioRouteNotice";
import { InputPicker, type PickerLayout } from "./InputPicker";
import { isMuted, muteKey, muteReasonText } from "./MicMute";
import {
  initialPopoverState,
  isRecordingLayout,
  pickerValue,
  popoverHeight,
  receivePopoverState,
  recentTag,
  shownRecent,
  type PopoverState,
} from "./PopoverModel";
import "../shared/recordingWindow.css";
import "./popover.css";
import { loggedPage } from "../shared/InteractionLogging";

const SILENT = { micDbfs: -160, systemDbfs: -160 };
const send = (event: string, payload: unknown) => void sendToShell(event, payload).catch((error) => console.error("Popover error:", error));
const act = (payload: Record<string, unknown>) => send("tolvek:popover-action", payload);

function LevelMeter({ name, dbfs, muted }: { name: "mic" | "system"; dbfs: number; muted: boolean }) {
  return (
    <div className="level-meter popover-meter">
      <span className="level-meter-name">
        {name === "mic" ? <MicGlyph muted={muted} /> : <SpeakerGlyph />} {name}
      </span>
      {muted ? (
        <span className="level-meter-value">Muted</span>
      ) : (
        <>
          <span className="level-meter-track">
            <span className="level-meter-fill" style={{ width: `${levelPercent(dbfs)}%` }} />
          </span>
          <span className="level-meter-value">{Math.round(dbfs)} dB</span>
        </>
      )}
    </div>
  );
}

/** The window that drops down under the tray icon; its pointer interactions go to its own interaction log. */
export const PopoverPage = loggedPage("popover", PopoverView);

function PopoverView() {
  const [state, setState] = useState<PopoverState>(initialPopoverState);
  const [levels, setLevels] = useState(SILENT);
  const [switching, setSwitching] = useState(false);
  const [pendingMute, setPendingMute] = useState<string | null>(null);
  const [picker, setPicker] = useState<PickerLayout | null>(null);
  const content = useRef<HTMLDivElement>(null);
  const footer = useRef<HTMLElement>(null);
  const lastHeight = useRef<number | null>(null);
  const frame = useRef<number | null>(null);

  useEffect(() => applyTheme(state.theme), [state.theme]);

  useHostEvent<unknown>("tolvek:popover-state", (payload) => {
    setState((previous) => {
      const next = receivePopoverState(previous, payload);
      setPendingMute((pending) => (pending !== null && pending !== muteKey(next.micMute) ? null : pending));
      return next;
    });
    setSwitching(false);
  });
  useHostEvent<{ micDbfs?: unknown; systemDbfs?: unknown }>("tolvek:popover-levels", (payload) => {
    if (typeof payload?.micDbfs === "number" && typeof payload.systemDbfs === "number") {
      setLevels({ micDbfs: payload.micDbfs, systemDbfs: payload.systemDbfs });
    }
  });

  const show = useCallback(() => {
    lastHeight.current = null;
    act({ action: "show" });
  }, []);
  useHostEvent<unknown>("window:popover:focus", (focused) => (focused === true ? show() : act({ action: "hide" })));
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) act({ action: "hide" });
    };
    window.addEventListener("focus", show);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("focus", show);
      window.removeEventListener("keydown", onKey);
    };
  }, [show]);

  // After every render: measure on the next frame, a newer measurement replacing an older one.
  useLayoutEffect(() => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const element = content.current;
      if (element === null) return;
      const footerHeight = footer.current?.offsetHeight ?? 0;
      const top = element.getBoundingClientRect().top;
      const height = popoverHeight({
        contentHeight: element.scrollHeight,
        footerHeight,
        ...(picker !== null
          ? { picker: { triggerBottom: picker.triggerBottom - top, listHeight: picker.listHeight, contentEnd: element.scrollHeight } }
          : {}),
      });
      if (height === lastHeight.current) return;
      lastHeight.current = height;
      send("tolvek:popover-size", { height });
    });
  });

  const recording = isRecordingLayout(state);
  const mute = state.micMute;
  const muted = isMuted(mute);
  const inputWarning =
    state.input !== null && isBluetoothTransport(state.input.transport) ? bluetoothInputWarning(state.input.name) : undefined;
  const chooseInput = (uid: string) => {
    setSwitching(true);
    act({ action: "switch-input", uid });
  };
  const pressMute = () => {
    if (!mute.canSet || pendingMute !== null) return;
    setPendingMute(muteKey(mute));
    act({ action: "set-mic-muted", muted: !mute.muted });
  };
  const muteName = muted ? "Unmute microphone" : "Mute microphone";
  const muteControl = (
    <div className="popover-mute">
      <Button
        variant="framed"
        className="popover-mute-button"
        aria-label={muteName}
        title={mute.canSet ? muteName : undefined}
        disabled={!mute.canSet || pendingMute !== null}
        onClick={pressMute}
      >
        <MicGlyph muted={muted} /> {muted ? "Unmute" : "Mute"}
      </Button>
      {!mute.canSet && <p className="popover-muted-text">{muteReasonText(mute.reason)}</p>}
    </div>
  );
  const routeNotice = (withOutput: boolean) => (
    <AudioRouteNotice
      inputWarning={inputWarning}
      trackWarnings={state.trackWarnings}
      outputNotice={withOutput ? state.outputNotice : null}
      micMuted={muted}
      onAnswer={(uid, answer) => act({ action: "answer-output-route", uid, answer })}
    />
  );
  const inputPicker = (
    <InputPicker
      label={recording ? "Input" : "Next recording input"}
      devices={state.devices}
      value={pickerValue(state)}
      qualifyUsb={!recording}
      pending={switching}
      onChoose={chooseInput}
      onLayout={setPicker}
    />
  );

  return (
    <div className="popover-page">
      <div className="popover-content" ref={content}>
        <PermissionWarning permissions={state.permissions} onOpenPermissions={() => {
            if (state.permissions) void openExternal(privacySettingsUrlForMissing(state.permissions)).catch((error) => console.error("Popover error:", error));
          }} />
        {state.startFailure && (
          <Notice tone="warning" role="alert">
            {state.startFailure}
          </Notice>
        )}
        {state.updateAvailable && (
          <Button variant="bare" className="popover-update" onClick={() => act({ action: "updates" })}>
            <DownloadGlyph /> Update available: {state.updateAvailable.version}
          </Button>
        )}
        <header className="popover-header">
          <StatusTag state={recording ? "recording" : "neutral"}>{recording ? "REC" : "IDLE"}</StatusTag>
          {recording && <span className="popover-elapsed">{formatElapsed(state.elapsedS)}</span>}
        </header>
        {recording ? (
          <section className="popover-section">
            <p className="popover-title">{state.title ?? "Recording"}</p>
            {state.micAttaching !== null && <p className="popover-muted-text">Connecting to {state.micAttaching}</p>}
            <LevelMeter name="mic" dbfs={levels.micDbfs} muted={muted} />
            <LevelMeter name="system" dbfs={levels.systemDbfs} muted={false} />
            {inputPicker}
            {muteControl}
            {routeNotice(true)}
            <div className="popover-buttons">
              <Button variant="framed" className="popover-button" onClick={() => act({ action: state.tray === "paused" ? "resume" : "pause" })}>
                {state.tray === "paused" ? "Resume" : "Pause"}
              </Button>
              <Button variant="framed-primary" className="popover-button popover-button-primary" onClick={() => act({ action: "stop" })}>
                Stop
              </Button>
            </div>
          </section>
        ) : (
          <section className="popover-section">
            {state.discardNotice && <DiscardMessage minDurationS={state.discardNotice.minDurationS} />}
            {inputPicker}
            {muteControl}
            {routeNotice(false)}
            {muted && <p className="popover-muted-text">Microphone muted</p>}
            <Button variant="framed-primary" className="popover-button popover-button-primary popover-start" onClick={() => act({ action: "start" })}>
              Start recording
            </Button>
          </section>
        )}
        <section className="popover-recent">
          {!recording && <h2 className="popover-recent-heading">Recent</h2>}
          {shownRecent(state).map((meeting) => {
            const tag = recentTag(meeting);
            return (
              <Button
                key={meeting.id}
                variant="bare"
                className="popover-recent-row"
                aria-label={meeting.status === "processing" ? tag.accessibleName : undefined}
                onClick={() => act({ action: "open-meeting", meetingId: meeting.id })}
              >
                <SourceAppIcon bundleId={meeting.trigger_app} label={meeting.title} />
                <span className="popover-recent-title">{meeting.title}</span>
                <StatusTag state={tag.state} {...(tag.fraction !== undefined ? { fraction: tag.fraction } : {})}>
                  {tag.label}
                </StatusTag>
              </Button>
            );
          })}
        </section>
      </div>
      <footer className="popover-footer" ref={footer}>
        <Button variant="bare" className="popover-footer-button" onClick={() => act({ action: "open" })}>
          Open Tolvek
        </Button>
        <Button variant="bare" className="popover-footer-icon" aria-label="Speakers" title="Speakers" onClick={() => act({ action: "speakers" })}>
          <SpeakerGlyph />
        </Button>
        <Button variant="bare" className="popover-footer-icon" aria-label="Settings" title="Settings" onClick={() => act({ action: "settings" })}>
          <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
            <path d="M8 6a2 2 0 1 0 0 4a2 2 0 1 0 0-4M8 2v2M8 12v2M2 8h2M12 8h2" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
          </svg>
        </Button>
        <span className="popover-divider" aria-hidden="true" />
        <Button variant="bare" className="popover-footer-button" onClick={() => act({ action: "quit" })}>
          Quit
        </Button>
      </footer>
    </div>
  );
}
