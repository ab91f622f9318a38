// The speaker-matching thresholds on one slider: the suggested band from the review score
// to the automatic one, the automatic band from there to the end.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { gestureSave, moveThumb, THUMB_INSET_PX, thumbBySide, thumbCentre, zoneLabelFits, type Thresholds, type Thumb } from "./ThresholdSliderModel";

const THUMB_WIDTH_PX = 2 * THUMB_INSET_PX;
// A band between two values, on the span the thumbs' centres travel.
const band = (from: number, to: number) => ({
  left: `calc(${THUMB_INSET_PX}px + (100% - ${2 * THUMB_INSET_PX}px) * ${from / 100})`,
  width: `calc((100% - ${2 * THUMB_INSET_PX}px) * ${(to - from) / 100})`,
});
const navigationKeys = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown"]);

interface Gesture {
  moved: Thumb;
  start: Thresholds;
  values: Thresholds;
  pointer: number | null;
  key: string | null;
}

export interface ThresholdSliderProps {
  /** The stored scores in whole percent. */
  auto: number;
  review: number;
  onSave(patch: { speakerMatchAuto: number } | { speakerMatchReview: number }): void;
}

export function ThresholdSlider({ auto, review, onSave }: ThresholdSliderProps) {
  const [top, setTop] = useState<Thumb>("auto");
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const gestureRef = useRef<Gesture | null>(null);
  gestureRef.current = gesture;
  const track = useRef<HTMLDivElement>(null);
  const inputs = { review: useRef<HTMLInputElement>(null), auto: useRef<HTMLInputElement>(null) };
  const labels = [useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null)];
  const [layout, setLayout] = useState<{ width: number; labels: number[] }>({ width: 0, labels: [0, 0, 0] });

  const A = gesture?.values.auto ?? auto;
  const R = Math.min(A, gesture?.values.review ?? review);
  const shown: Thresholds = { auto: A, review: R };

  // The track and the zone labels are measured after each drawing and when the window resizes.
  const measure = () =>
    setLayout((current) => {
      const width = track.current?.getBoundingClientRect().width ?? 0;
      const widths = labels.map((label) => label.current?.getBoundingClientRect().width ?? 0);
      return current.width === width && current.labels.every((w, i) => w === widths[i]) ? current : { width, labels: widths };
    });
  const measureRef = useRef(measure);
  measureRef.current = measure;
  useLayoutEffect(() => measureRef.current());
  useEffect(() => {
    const onResize = () => measureRef.current();
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const end = () => {
    const ending = gestureRef.current;
    if (ending === null) return;
    gestureRef.current = null;
    setGesture(null);
    const patch = gestureSave(ending.moved, ending.start, ending.values);
    if (patch !== null) onSave(patch);
  };
  const endRef = useRef(end);
  endRef.current = end;

  // A pointer gesture ends wherever the pointer is let go.
  useEffect(() => {
    const release = () => {
      if (gestureRef.current !== null && gestureRef.current.pointer !== null) endRef.current();
    };
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
    return () => {
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
    };
  }, []);

  const move = (thumb: Thumb, value: number, how: { pointer?: number; key?: string } = {}) => {
    const current = gestureRef.current;
    const base = current?.values ?? shown;
    const next: Gesture = {
      moved: thumb,
      start: current?.start ?? shown,
      values: moveThumb(thumb, base, value),
      pointer: how.pointer ?? current?.pointer ?? null,
      key: how.key ?? current?.key ?? null,
    };
    gestureRef.current = next;
    setGesture(next);
  };

  const valueAt = (clientX: number) => {
    const box = track.current!.getBoundingClientRect();
    return ((clientX - box.left - THUMB_INSET_PX) / Math.max(1, box.width - THUMB_WIDTH_PX)) * 100;
  };
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || !track.current) return;
    const box = track.current.getBoundingClientRect();
    const x = event.clientX - box.left;
    const thumb =
      R === A
        ? thumbBySide(x, box.width, A)
        : Math.abs(x - thumbCentre(R, box.width)) < Math.abs(x - thumbCentre(A, box.width))
          ? "review"
          : "auto";
    event.preventDefault();
    setTop(thumb);
    inputs[thumb].current?.focus();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    move(thumb, valueAt(event.clientX), { pointer: event.pointerId });
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const current = gestureRef.current;
    if (current === null || current.pointer !== event.pointerId) return;
    move(current.moved, valueAt(event.clientX));
  };
  // A key gesture lasts while the navigation key that began it is held.
  const keyHeld = useRef<string | null>(null);
  const onKeyDown = (thumb: Thumb) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (!navigationKeys.has(event.key)) return;
    setTop(thumb);
    keyHeld.current = event.key;
  };
  const onKeyUp = (event: KeyboardEvent<HTMLInputElement>) => {
    if (keyHeld.current === event.key) keyHeld.current = null;
    if (gestureRef.current !== null && gestureRef.current.key === event.key) end();
  };

  const width = layout.width;
  const centres = [thumbCentre(R, width), thumbCentre(A, width)];
  const zones = [
    { text: "Ignored", from: thumbCentre(0, width), to: centres[0] },
    { text: "Suggested", from: centres[0], to: centres[1] },
    { text: "Auto-assigned", from: centres[1], to: thumbCentre(100, width) },
  ];
  const active = gesture?.moved ?? null;
  const bubbleAt = active === null ? 0 : Math.min(Math.max(centres[active === "review" ? 0 : 1], 20), Math.max(20, width - 20));

  const input = (thumb: Thumb, label: string, valueText: string, min: number, max: number) => (
    <input
      ref={inputs[thumb]}
      type="range"
      className={`threshold-input threshold-input-${thumb}`}
      style={{ zIndex: top === thumb ? 2 : 1 }}
      min={0}
      max={100}
      step={1}
      value={thumb === "auto" ? A : R}
      aria-label={label}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuetext={valueText}
      onFocus={() => setTop(thumb)}
      onKeyDown={onKeyDown(thumb)}
      onKeyUp={onKeyUp}
      onBlur={end}
      onChange={(event) => move(thumb, Number(event.target.value), keyHeld.current ? { key: keyHeld.current } : {})}
    />
  );
  return (
    <div className="threshold-slider">
      <div ref={track} className="threshold-track" onPointerDown={onPointerDown} onPointerMove={onPointerMove}>
        <div className="threshold-band threshold-band-suggested" style={band(R, A)} />
        <div className="threshold-band threshold-band-auto" style={band(A, 100)} />
        {input("review", "Suggested match threshold", `${R}% suggested threshold`, 0, A)}
        {input("auto", "Automatic match threshold", `${A}% automatic assignment threshold`, Math.max(70, R), 100)}
        {active !== null ? (
          <span className="threshold-bubble" style={{ left: bubbleAt }}>
            {shown[active]}%
          </span>
        ) : null}
      </div>
      <div className="threshold-zones" aria-hidden="true">
        {zones.map((zone, index) => (
          <span
            key={zone.text}
            ref={labels[index]}
            className="threshold-zone"
            style={{
              left: (zone.from + zone.to) / 2,
              visibility: zoneLabelFits(zone, layout.labels[index], centres, THUMB_WIDTH_PX) ? "visible" : "hidden",
            }}
          >
            {zone.text}
          </span>
        ))}
      </div>
    </div>
  );
}
