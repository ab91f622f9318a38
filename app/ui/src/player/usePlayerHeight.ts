// The player bar's height: automatic (its natural height), or the user's, dragged or keyed
// on the handle and kept in the setting `player_bar_height`.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { errorText } from "../shared/errors";
import { broadcastSettingsUpdated, saveSettings } from "../settings/SettingsStore";
import { AUTO_HEIGHT_START, clampHeight, heightBounds } from "./SpeakerMapLayout";

export const HEIGHT_KEY_STEP = 16;

export function usePlayerHeight(
  stored: number | null,
  bar: React.RefObject<HTMLElement | null>,
  transcript: React.RefObject<HTMLElement | null>,
  remeasureKey: string,
  onError: (message: string) => void,
) {
  const [manual, setManual] = useState<number | null>(stored);
  const [automatic, setAutomatic] = useState(AUTO_HEIGHT_START);
  const [measuring, setMeasuring] = useState(true);
  const [windowHeight, setWindowHeight] = useState(() => window.innerHeight);
  const saves = useRef(0);
  const drag = useRef<{ startY: number; startHeight: number } | null>(null);

  useEffect(() => setManual(stored), [stored]);

  const bounds = () => {
    const barHeight = bar.current?.offsetHeight ?? automatic;
    const transcriptHeight = transcript.current?.clientHeight ?? 0;
    return heightBounds(automatic, barHeight, transcriptHeight);
  };

  // Natural height: measured with the manual height lifted for one layout pass.
  useLayoutEffect(() => {
    if (!measuring) return;
    const element = bar.current;
    if (element) setAutomatic(element.offsetHeight || AUTO_HEIGHT_START);
    setMeasuring(false);
  }, [measuring, bar]);

  useEffect(() => {
    const transcriptElement = transcript.current;
    const keep = transcriptElement?.scrollTop ?? 0;
    setMeasuring(true);
    requestAnimationFrame(() => {
      if (transcriptElement) transcriptElement.scrollTop = keep;
    });
  }, [remeasureKey, windowHeight, transcript]);

  useEffect(() => {
    const onResize = () => setWindowHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const save = useCallback(
    (height: number | null) => {
      const number = ++saves.current;
      void saveSettings({ playerBarHeight: height })
        .then(() => broadcastSettingsUpdated({ playerBarHeight: height }).catch(() => undefined))
        .catch((error) => {
          if (number === saves.current) onError(`Could not save player height. ${errorText(error)}`);
        });
    },
    [onError],
  );

  const applied = measuring || manual === null ? null : clampHeight(manual, bounds());

  const onPointerDown = (event: PointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { startY: event.clientY, startHeight: bar.current?.offsetHeight ?? automatic };
  };
  const onPointerMove = (event: PointerEvent<HTMLElement>) => {
    if (!drag.current) return;
    setManual(clampHeight(drag.current.startHeight + drag.current.startY - event.clientY, bounds()));
  };
  const onPointerUp = (event: PointerEvent<HTMLElement>) => {
    if (!drag.current) return;
    drag.current = null;
    event.currentTarget.releasePointerCapture?.(event.pointerId);
    const height = bar.current?.offsetHeight ?? null;
    setManual(height);
    save(height);
  };
  const onDoubleClick = () => {
    setManual(null);
    save(null);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return;
    const limits = bounds();
    const current = applied ?? bar.current?.offsetHeight ?? automatic;
    let next: number | null = null;
    if (event.key === "ArrowUp") next = clampHeight(current + HEIGHT_KEY_STEP, limits);
    else if (event.key === "ArrowDown") next = clampHeight(current - HEIGHT_KEY_STEP, limits);
    else if (event.key === "Home") next = limits.min;
    else if (event.key === "End") next = limits.max;
    if (next === null) return;
    event.preventDefault();
    setManual(next);
    save(next);
  };

  const limits = bounds();
  return {
    height: applied,
    automatic,
    windowHeight,
    remeasure: () => setMeasuring(true),
    handleProps: {
      role: "separator" as const,
      "aria-orientation": "horizontal" as const,
      "aria-label": "Resize player bar",
      "aria-valuemin": limits.min,
      "aria-valuemax": limits.max,
      "aria-valuenow": applied ?? automatic,
      "aria-valuetext": applied === null ? "Automatic height" : `${applied} pixels`,
      tabIndex: 0,
      onPointerDown,
      onPointerMove,
      onPointerUp,
      onDoubleClick,
      onKeyDown,
    },
  };
}
