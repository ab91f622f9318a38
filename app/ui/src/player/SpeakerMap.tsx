// Who spoke when: one lane per voice on a shared ruler, a playhead, talk shares, and the
// controls that step through unassigned voices.
import { useEffect, useRef, useState, type PointerEvent } from "react";
import { Tooltip } from "../ui/Tooltip";
import { LABEL_CHAR_PX, rulerTicks, visibleRulerLabels, type Lane } from "./SpeakerLanes";
import { timelineClock } from "../ui/TimeFormat";
import { seekPosition, type MapLayout } from "./SpeakerMapLayout";
import { Button } from "../ui/Button";
import "./SpeakerMap.css";

export interface UnassignedNavigation {
  index: number;
  count: number;
  disabled: boolean;
  onPrevious(opener: HTMLElement): void;
  onNext(opener: HTMLElement): void;
  currentLabel: string | null;
}

export interface SpeakerMapProps {
  lanes: readonly Lane[];
  total: number;
  position: number;
  ready: boolean;
  layout: MapLayout | null;
  collapsed: boolean;
  canToggle: boolean;
  onToggle(): void;
  onSeek(seconds: number, phase: "press" | "move" | "release"): void;
  navigation: UnassignedNavigation | null;
  previousRef?: React.RefObject<HTMLButtonElement | null>;
  nextRef?: React.RefObject<HTMLButtonElement | null>;
}

const percent = (value: number, total: number) => `${(value / total) * 100}%`;

export function SpeakerMap(props: SpeakerMapProps) {
  const { lanes, total, ready, layout, collapsed, navigation } = props;
  const [dragAt, setDragAt] = useState<number | null>(null);
  const heldUntil = useRef<{ at: number; position: number } | null>(null);
  const lastSeek = useRef<number | null>(null);

  // After a release the pointer's position stays shown until the player reports a new time.
  useEffect(() => {
    const held = heldUntil.current;
    if (held && props.position !== held.position) {
      heldUntil.current = null;
      setDragAt(null);
    }
  }, [props.position]);

  const seekFrom = (event: PointerEvent<HTMLElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    return seekPosition(event.clientX, box.left, box.width, total);
  };
  const surface = {
    onPointerDown: (event: PointerEvent<HTMLElement>) => {
      if (!ready || event.button !== 0) return;
      event.currentTarget.setPointerCapture?.(event.pointerId);
      const at = seekFrom(event);
      heldUntil.current = null;
      setDragAt(at);
      lastSeek.current = at;
      props.onSeek(at, "press");
    },
    onPointerMove: (event: PointerEvent<HTMLElement>) => {
      if (dragAt === null || heldUntil.current) return;
      const at = seekFrom(event);
      setDragAt(at);
      lastSeek.current = at;
      props.onSeek(at, "move");
    },
    onPointerUp: (event: PointerEvent<HTMLElement>) => {
      if (dragAt === null || heldUntil.current) return;
      const at = seekFrom(event);
      if (lastSeek.current === null || Math.abs(at - lastSeek.current) > 0.01) props.onSeek(at, "release");
      heldUntil.current = { at: Date.now(), position: props.position };
      setDragAt(at);
      setTimeout(() => {
        if (heldUntil.current) {
          heldUntil.current = null;
          setDragAt(null);
        }
      }, 1000);
    },
  };

  const shown = dragAt ?? props.position;
  const headLeft = percent(Math.min(total, Math.max(0, shown)), total);
  const nearStart = shown / total < 0.08;
  // The ruler's labels keep clear of each other and of the playhead's label.
  const ruler = useRef<HTMLDivElement>(null);
  const [rulerWidth, setRulerWidth] = useState(0);
  useEffect(() => {
    const element = ruler.current;
    if (!element) return;
    const measure = () => setRulerWidth(element.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  const headText = timelineClock(shown, total);
  const headX = (Math.min(total, Math.max(0, shown)) / total) * rulerWidth + (nearStart ? 10 : 4);
  const ticks = rulerTicks(total);
  const labelled = visibleRulerLabels(ticks, total, rulerWidth, [[headX, headX + headText.length * LABEL_CHAR_PX + 6]]);
  const laneStyle = layout ? { minHeight: layout.laneHeight } : undefined;
  const tileStyle = layout ? { height: layout.tile, width: (layout.tile * 26) / 18 } : undefined;

  const track = (lane: Lane, className: string) => (
    <div className={className} {...surface}>
      {lane.ranges.map((range, index) => (
        <span
          key={index}
          className={`map-range map-range-${lane.colorIndex}${lane.unassigned ? " map-range-unassigned" : ""}`}
          style={{ left: percent(range.start, total), width: percent(range.end - range.start, total) }}
        />
      ))}
    </div>
  );

  return (
    <section className={`speaker-map${collapsed ? " speaker-map-collapsed" : ""}${layout ? " speaker-map-manual" : ""}`} aria-label="Speaker map">
      <div className="map-header">
        <span className="map-title">SPEAKER MAP</span>
        <span className="map-count">{lanes.length} voices</span>
        <Button
          variant="bare"
          className="map-toggle"
          onClick={props.onToggle}
          disabled={!props.canToggle}
          aria-label={collapsed ? "Expand speaker map" : "Collapse speaker map"}
        >
          {collapsed ? "▸" : "▾"}
        </Button>
        {navigation ? (
          <span className="map-unassigned">
            <Button
              ref={props.previousRef}
              variant="bare"
              aria-label="Previous unassigned"
              disabled={navigation.disabled}
              onClick={(event) => navigation.onPrevious(event.currentTarget)}
            >
              ‹
            </Button>
            <span className="map-unassigned-count">
              {navigation.index + 1} of {navigation.count} unassigned
            </span>
            <Tooltip label="Next unassigned">
              <Button
                ref={props.nextRef}
                variant="bare"
                aria-label="Next unassigned chevron"
                disabled={navigation.disabled}
                onClick={(event) => navigation.onNext(event.currentTarget)}
              >
                ›
              </Button>
            </Tooltip>
            <Button variant="bare" className="map-next" disabled={navigation.disabled} onClick={(event) => navigation.onNext(event.currentTarget)}>
              Next unassigned
            </Button>
          </span>
        ) : null}
      </div>
      <div className="map-body">
        <div className="map-ruler-row">
          <span />
          <div className="map-ruler" ref={ruler} {...surface}>
            {ticks.map((tick) => (
              <span key={tick.at} className={`map-tick${tick.label ? " map-tick-labelled" : ""}`} style={{ left: percent(tick.at, total) }}>
                {tick.label && labelled.has(tick.at) ? <span className={`map-tick-label map-tick-label-${tick.anchor}`}>{tick.label}</span> : null}
              </span>
            ))}
          </div>
          <span />
        </div>
        {collapsed ? (
          <>
            <div className="map-lane map-lane-all" style={laneStyle}>
              <span className="map-initials map-initials-all">ALL</span>
              <span className="map-name">{lanes.length} voices</span>
              <div className="map-track map-track-combined" {...surface}>
                {lanes.flatMap((lane) =>
                  lane.ranges.map((range, index) => (
                    <span
                      key={`${lane.id}-${index}`}
                      className={`map-range map-range-${lane.colorIndex}${lane.unassigned ? " map-range-unassigned" : ""}`}
                      style={{ left: percent(range.start, total), width: percent(range.end - range.start, total) }}
                    />
                  )),
                )}
              </div>
              <span />
            </div>
            <div className="map-legend">
              {lanes.map((lane) => (
                <Tooltip key={lane.id} label={lane.name}>
                  <span className="map-legend-chip" tabIndex={0}>
                    <span className={`map-initials map-strong-${lane.colorIndex}${lane.unassigned ? " map-initials-unassigned" : ""}`}>{lane.initials}</span>
                    {lane.share}%
                  </span>
                </Tooltip>
              ))}
            </div>
          </>
        ) : (
          lanes.map((lane) => (
            <div
              key={lane.id}
              className={`map-lane${lane.unassigned ? " map-lane-unassigned" : ""}${lane.label !== null && lane.label === navigation?.currentLabel ? " map-lane-current" : ""}`}
              style={laneStyle}
            >
              <span className={`map-initials map-strong-${lane.colorIndex}${lane.unassigned ? " map-initials-unassigned" : ""}`} style={tileStyle}>
                {lane.initials}
              </span>
              <Tooltip label={lane.name}>
                <span className="map-name" tabIndex={0}>
                  {lane.name}
                </span>
              </Tooltip>
              {track(lane, "map-track")}
              <span className="map-share">{lane.share}%</span>
            </div>
          ))
        )}
        <div className="map-playhead-layer" aria-hidden="false">
          <div className="map-playhead" style={{ left: headLeft }}>
            <span className={`map-playhead-label${nearStart ? " map-playhead-label-far" : ""}`} aria-label="Playback position">
              {headText}
            </span>
          </div>
        </div>
      </div>
    </section>
  );
}
