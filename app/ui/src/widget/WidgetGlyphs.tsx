// Line glyphs the small windows need that the shared icon set does not have.
const glyph = (children: React.ReactNode, size = 14) => (
  <svg className="small-glyph" width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" focusable="false">
    <g fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      {children}
    </g>
  </svg>
);

export const MicGlyph = ({ muted = false }: { muted?: boolean }) =>
  glyph(
    <>
      <path d="M8 2.5a2 2 0 0 1 2 2v3a2 2 0 0 1-4 0v-3a2 2 0 0 1 2-2M4.5 7.5a3.5 3.5 0 0 0 7 0M8 11v2.5" />
      {muted && <path d="M3 3l10 10" />}
    </>,
  );
export const SpeakerGlyph = () => glyph(<path d="M3 6h2.5L9 3.5v9L5.5 10H3zM11 6a3 3 0 0 1 0 4M12.5 4.5a5 5 0 0 1 0 7" />);
export const PauseGlyph = () => glyph(<path d="M5.5 3.5v9M10.5 3.5v9" />);
export const PlayGlyph = () => glyph(<path d="M5 3.5v9l7-4.5z" />);
export const StopGlyph = () => glyph(<rect x="4" y="4" width="8" height="8" rx="1" />);
export const ExpandGlyph = ({ expanded }: { expanded: boolean }) => glyph(<path d={expanded ? "M4.5 9.5L8 6l3.5 3.5" : "M4.5 6.5L8 10l3.5-3.5"} />);
export const OpenGlyph = () => glyph(<path d="M9 3.5h3.5V7M12.5 3.5L7 9M11 9.5v3H3.5V5h3" />);
export const HeadsetGlyph = () => glyph(<path d="M3 10V8a5 5 0 0 1 10 0v2M3 10h2v3H3zM11 10h2v3h-2z" />);
export const DownloadGlyph = () => glyph(<path d="M8 2.5v8M4.5 7L8 10.5 11.5 7M3 13.5h10" />);
export const DragDots = () => (
  <svg className="small-glyph drag-dots" width="8" height="14" viewBox="0 0 8 14" aria-hidden="true" focusable="false">
    {[2, 7, 12].flatMap((y) => [2, 6].map((x) => <circle key={`${x}-${y}`} cx={x} cy={y} r="1" fill="currentColor" />))}
  </svg>
);
