// Simple 16-unit line icons drawn in the current text colour.
const paths: Record<string, string> = {
  play: "M5 3.5v9l7-4.5z",
  pause: "M5 3.5v9M11 3.5v9",
  back: "M8 4L4 8l4 4M4 8h8",
  "skip-back": "M7.5 4.5L4 8l3.5 3.5M12 4.5L8.5 8l3.5 3.5",
  "skip-forward": "M8.5 4.5L12 8l-3.5 3.5M4 4.5L7.5 8 4 11.5",
  target: "M8 2.5v2M8 11.5v2M2.5 8h2M11.5 8h2M8 5a3 3 0 1 0 0 6a3 3 0 1 0 0-6",
  search: "M7 3a4 4 0 1 0 0 8a4 4 0 1 0 0-8M10 10l3.5 3.5",
  copy: "M5.5 5.5h7v7h-7zM3.5 10.5v-7h7",
  folder: "M2.5 4.5h4l1.5 1.5h5.5v6.5h-11z",
  retry: "M12.5 8a4.5 4.5 0 1 1-1.3-3.2M12.5 3v2.5H10",
  trash: "M3.5 4.5h9M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5",
  list: "M5.5 4.5h7.5M5.5 8h7.5M5.5 11.5h7.5M3 4.5h.5M3 8h.5M3 11.5h.5",
  speakers: "M6 3.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4M2.5 12.5c.5-2 1.8-3 3.5-3s3 1 3.5 3M11 4.5a1.6 1.6 0 1 1 0 3.2M11.5 9.6c1.2.4 1.8 1.3 2 2.9",
  waveform: "M2.5 8h1M5 5.5v5M7.5 3.5v9M10 6v4M12.5 7.5v1",
  keyboard: "M2 4.5h12v7H2zM4.5 7h.5M7 7h.5M9.5 7h.5M12 7h-.5M5 9.5h6",
  microphone: "M8 2.5a2 2 0 0 1 2 2v3a2 2 0 0 1-4 0v-3a2 2 0 0 1 2-2M4.5 7.5a3.5 3.5 0 0 0 7 0M8 11v2.5",
  settings: "M8 6a2 2 0 1 0 0 4a2 2 0 1 0 0-4M8 2v2M8 12v2M2 8h2M12 8h2M3.8 3.8l1.4 1.4M10.8 10.8l1.4 1.4M3.8 12.2l1.4-1.4M10.8 5.2l1.4-1.4",
  chevron: "M5 6.5l3 3 3-3",
  "chevron-left": "M9.5 4.5L6 8l3.5 3.5",
  "chevron-right": "M6.5 4.5L10 8l-3.5 3.5",
  "arrow-up": "M8 12.5v-9M4.5 7L8 3.5 11.5 7",
  "arrow-down": "M8 3.5v9M4.5 9L8 12.5 11.5 9",
  edit: "M3.5 12.5l.5-2.5 6.5-6.5 2 2-6.5 6.5zM9.5 4.5l2 2",
  more: "M4 8h.5M8 8h.5M12 8h.5",
  close: "M4.5 4.5l7 7M11.5 4.5l-7 7",
  check: "M3.5 8.5l3 3 6-7",
  plus: "M8 3.5v9M3.5 8h9",
  info: "M8 2.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0-11M8 7.5v3.5M8 5h.01",
  warning: "M8 2.5l6 11H2zM8 6.5v3.5M8 12h.01",
  bluetooth: "M5 5l6 6-3 2.5v-11L11 5 5 11",
  manual: "M8 2.5a2 2 0 0 1 2 2v3a2 2 0 0 1-4 0v-3a2 2 0 0 1 2-2M5 7.5a3 3 0 0 0 6 0M8 10.5v2.5M5.5 13h5",
  camera: "M2.5 5h8v6h-8zM10.5 7l3-2v6l-3-2",
  globe: "M8 2.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0-11M2.5 8h11M8 2.5c-2 2-2 9 0 11M8 2.5c2 2 2 9 0 11",
  chat: "M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z",
};

/** `name` picks the drawing; an unknown name draws nothing. */
export function Icon({ name, size = 16, className }: { name: string; size?: number; className?: string }) {
  return (
    <svg
      className={className ? `icon ${className}` : "icon"}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.35}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={paths[name] ?? ""} fill={name === "play" ? "currentColor" : "none"} />
    </svg>
  );
}
