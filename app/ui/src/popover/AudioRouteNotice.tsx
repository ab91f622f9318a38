import type { OutputRouteNotice } from "../recording/OutputRoute";
import { Button } from "../ui/Button";
import "./AudioRouteNotice.css";

export interface AudioRouteNoticeProps {
  inputWarning?: string | undefined;
  trackWarnings?: readonly string[];
  outputNotice?: OutputRouteNotice | null | undefined;
  micMuted: boolean;
  onAnswer(uid: string, answer: "headphones" | "speakers"): void;
  /** Answer buttons take keyboard focus only while the notice is really shown. */
  active?: boolean;
}

/** Warnings about what the recording will hear: the output route, a Bluetooth input, unhealthy tracks. */
export function AudioRouteNotice({ inputWarning, trackWarnings = [], outputNotice, micMuted, onAnswer, active = true }: AudioRouteNoticeProps) {
  if (!inputWarning && trackWarnings.length === 0 && !outputNotice) return null;
  const tabIndex = active ? undefined : -1;
  return (
    <div className="route-notice" role="status">
      {outputNotice?.kind === "speaker" && (
        <p>
          {micMuted
            ? "Speakers can play into the mic when you unmute. Use headphones for a clean transcript."
            : "Your speakers are playing into the microphone. Use headphones for a clean transcript."}
        </p>
      )}
      {outputNotice?.kind === "question" &&
        (outputNotice.uid ? (
          <>
            <p>Is {outputNotice.name} playing through headphones or speakers?</p>
            <p>Speakers can play into the microphone. Use headphones for a clean transcript.</p>
            <div className="route-notice-answers" role="group" aria-label={`Audio output for ${outputNotice.name}`}>
              <Button variant="framed" tabIndex={tabIndex} onClick={() => onAnswer(outputNotice.uid, "headphones")}>
                Headphones
              </Button>
              <Button variant="framed" tabIndex={tabIndex} onClick={() => onAnswer(outputNotice.uid, "speakers")}>
                Speakers
              </Button>
            </div>
          </>
        ) : (
          <p>The output device could not be identified. Speakers may play into the microphone. Use headphones for a clean transcript.</p>
        ))}
      {inputWarning && <p>{inputWarning}</p>}
      {trackWarnings.map((warning, index) => (
        <p key={index}>{warning}</p>
      ))}
    </div>
  );
}
