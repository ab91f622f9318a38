// The playback speed: follows the setting, changes at once in the player, and is saved;
// when the newest save fails the speed goes back to the last saved one.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../shared/errors";
import type { PlaybackClient } from "../engine/PlaybackClient";
import { isValidPlaybackSpeed } from "../settings/PlaybackSpeed";
import { broadcastSettingsUpdated, saveSettings } from "../settings/SettingsStore";

export function useSpeed(settingsSpeed: number, client: RefObject<PlaybackClient | null>, ready: boolean, onError: (message: string) => void) {
  const [speed, setSpeed] = useState(settingsSpeed);
  const saved = useRef(settingsSpeed);
  const saves = useRef(0);
  const pending = useRef(0);

  useEffect(() => {
    saved.current = settingsSpeed;
    if (pending.current === 0) setSpeed(settingsSpeed);
  }, [settingsSpeed]);

  const change = useCallback(
    (rate: number) => {
      if (!isValidPlaybackSpeed(rate) || !ready) return;
      setSpeed(rate);
      client.current?.setRate(rate).catch((error) => onError(`Could not change playback speed. ${errorText(error)}`));
      const number = ++saves.current;
      pending.current++;
      void (async () => {
        try {
          await saveSettings({ playbackSpeed: rate });
          saved.current = rate;
          await broadcastSettingsUpdated({ playbackSpeed: rate }).catch(() => undefined);
        } catch (error) {
          if (number !== saves.current) return;
          setSpeed(saved.current);
          client.current?.setRate(saved.current).catch(() => undefined);
          onError(`Could not save playback speed. ${errorText(error)}`);
        } finally {
          pending.current--;
        }
      })();
    },
    [client, ready, onError],
  );

  return { speed, change };
}
