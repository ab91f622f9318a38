// The bottom of the meeting view: transport, speed, track mutes, "Jump to" and the speaker
// map, in a bar whose height the user can drag.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { PlaybackClient, PlaybackSnapshot } from "../engine/PlaybackClient";
import { stepPlaybackSpeed } from "../settings/PlaybackSpeed";
import { useCommand } from "../shortcuts/ShortcutContext";
import { Button } from "../ui/Button";
import { ErrorText } from "../ui/ErrorText";
import { Icon } from "../ui/Icon";
import { timelineClock } from "../ui/TimeFormat";
import { Tooltip } from "../ui/Tooltip";
import { isPlayerReady } from "./usePlayback";
import { usePlayerHeight } from "./usePlayerHeight";
import type { Lane } from "./SpeakerLanes";
import { SpeakerMap, type UnassignedNavigation } from "./SpeakerMap";
import { autoCollapsed, forcedCollapse, speakerMapLayout } from "./SpeakerMapLayout";
import { SpeedPopover } from "./SpeedPopover";
import "./PlayerBar.css";

export const RECORDING_BLOCKS_PLAYBACK = "Playback is off while Tolvek is recording";

export interface PlayerBarProps {
  snapshot: PlaybackSnapshot;
  client: RefObject<PlaybackClient | null>;
  playbackBlocked: boolean;
  skipBackS: number;
  skipForwardS: number;
  speed: number;
  onSpeed(rate: number): void;
  storedHeight: number | null;
  transcriptRef: RefObject<HTMLElement | null>;
  lanes: readonly Lane[];
  total: number;
  jumpTarget: boolean;
  onJump(): void;
  navigation: UnassignedNavigation | null;
  previousRef: RefObject<HTMLButtonElement | null>;
  nextRef: RefObject<HTMLButtonElement | null>;
  onError(message: string): void;
  meetingKey: string;
}

export function PlayerBar(props: PlayerBarProps) {
  const { snapshot, client, playbackBlocked, skipBackS, skipForwardS, speed, lanes, total } = props;
  const ready = isPlayerReady(snapshot);
  const bar = useRef<HTMLElement | null>(null);
  const speedButton = useRef<HTMLButtonElement | null>(null);
  const [speedOpen, setSpeedOpen] = useState(false);
  const [userCollapsed, setUserCollapsed] = useState(false);
  const height = usePlayerHeight(props.storedHeight, bar, props.transcriptRef, `${props.meetingKey}:${lanes.length}:${userCollapsed}`, props.onError);

  useEffect(() => {
    if (playbackBlocked && snapshot.status === "playing") void client.current?.seek(snapshot.currentTimeS, false).catch(() => undefined);
  }, [playbackBlocked, snapshot.status, snapshot.currentTimeS, client]);

  const skip = useCallback(
    (delta: number) => {
      const player = client.current;
      if (!player) return;
      const running = playbackBlocked ? player.seek(player.snapshot().currentTimeS + delta, false) : player.skip(delta);
      void running.catch(() => undefined);
    },
    [client, playbackBlocked],
  );
  const toggle = () => {
    if (!playbackBlocked) void client.current?.toggle().catch(() => undefined);
  };
  const seek = (seconds: number) => {
    const playing = snapshot.status === "playing" && !playbackBlocked;
    void client.current?.seek(seconds, playing).catch(() => undefined);
  };
  const closeSpeed = useCallback(() => {
    setSpeedOpen(false);
  }, []);

  useCommand("playback.toggle", { run: toggle, isAvailable: () => ready && !playbackBlocked });
  useCommand("playback.back-5", { run: () => skip(-skipBackS), isAvailable: () => ready });
  useCommand("playback.forward-5", { run: () => skip(skipForwardS), isAvailable: () => ready });
  useCommand("playback.speed-decrease", { run: () => props.onSpeed(stepPlaybackSpeed(speed, -1)), isAvailable: () => ready });
  useCommand("playback.speed-increase", { run: () => props.onSpeed(stepPlaybackSpeed(speed, 1)), isAvailable: () => ready });
  useCommand("playback.jump-playhead", { run: props.onJump, isAvailable: () => ready && props.jumpTarget });
  useCommand(
    "overlay.dismiss",
    {
      run: () => {
        setSpeedOpen(false);
        speedButton.current?.focus();
      },
    },
    speedOpen,
  );

  const manual = height.height;
  const layout = manual === null ? null : speakerMapLayout(manual, lanes.length, userCollapsed);
  const collapsed = layout ? layout.collapsed : autoCollapsed(height.windowHeight, userCollapsed);
  const canToggle = layout ? !forcedCollapse(manual!, lanes.length) : height.windowHeight > 659;
  const playLabel = snapshot.status === "playing" ? "Pause" : "Play";

  return (
    <section ref={bar} className="player-bar" aria-label="Playback controls" style={manual === null ? undefined : { height: manual }}>
      <div className="player-resize" {...height.handleProps} />
      <div className="player-rows">
        <div className="player-transport">
          <Tooltip label={`Back ${skipBackS} seconds`} action="playback.back-5">
            <Button variant="ghost" iconOnly aria-label={`Back ${skipBackS} seconds`} disabled={!ready} onClick={() => skip(-skipBackS)}>
              <Icon name="skip-back" />
            </Button>
          </Tooltip>
          <Tooltip label={playbackBlocked ? RECORDING_BLOCKS_PLAYBACK : playLabel} action={playbackBlocked ? undefined : "playback.toggle"}>
            <Button variant="primary" iconOnly className="player-play" aria-label={playLabel} disabled={!ready || playbackBlocked} onClick={toggle}>
              <Icon name={snapshot.status === "playing" ? "pause" : "play"} />
            </Button>
          </Tooltip>
          <Tooltip label={`Forward ${skipForwardS} seconds`} action="playback.forward-5">
            <Button variant="ghost" iconOnly aria-label={`Forward ${skipForwardS} seconds`} disabled={!ready} onClick={() => skip(skipForwardS)}>
              <Icon name="skip-forward" />
            </Button>
          </Tooltip>
          <span className="player-time" aria-label="Playback time">
            {timelineClock(snapshot.currentTimeS, total)} / {timelineClock(snapshot.durationS, total)}
          </span>
          <Button
            ref={speedButton}
            size="sm"
            className="player-speed"
            aria-label={`Playback speed ${speed.toFixed(1)} times`}
            disabled={!ready}
            onClick={() => setSpeedOpen((open) => !open)}
          >
            {speed.toFixed(1)}×
          </Button>
          <SpeedPopover open={speedOpen} anchor={speedButton.current} speed={speed} ready={ready} onChange={props.onSpeed} onClose={closeSpeed} />
          <span className="player-actions">
            <Button size="sm" aria-pressed={snapshot.muted.mic} disabled={!ready} onClick={() => client.current?.setMuted("mic", !snapshot.muted.mic)}>
              Me
            </Button>
            <Button size="sm" aria-pressed={snapshot.muted.system} disabled={!ready} onClick={() => client.current?.setMuted("system", !snapshot.muted.system)}>
              Remote
            </Button>
            <Tooltip label="Jump to playhead" action="playback.jump-playhead">
              <Button size="sm" disabled={!ready || !props.jumpTarget} onClick={props.onJump}>
                <Icon name="target" /> Jump to
              </Button>
            </Tooltip>
          </span>
        </div>
        {snapshot.status === "error" && snapshot.message ? <ErrorText>{snapshot.message}</ErrorText> : null}
      </div>
      <SpeakerMap
        lanes={lanes}
        total={total}
        position={snapshot.currentTimeS}
        ready={ready}
        layout={layout}
        collapsed={collapsed}
        canToggle={canToggle}
        onToggle={() => setUserCollapsed((value) => !value)}
        onSeek={(at) => seek(at)}
        navigation={props.navigation}
        previousRef={props.previousRef}
        nextRef={props.nextRef}
      />
    </section>
  );
}
