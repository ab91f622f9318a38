import { formatMinimumDuration } from "../ui/TimeFormat";

/** Why the last recording was not kept. */
export function DiscardMessage({ minDurationS }: { minDurationS: number }) {
  return (
    <p className="discard-message">
      Not saved: shorter than {formatMinimumDuration(minDurationS)}.
      <br />
      Change this in <span style={{ whiteSpace: "nowrap" }}>Settings &gt; Recording &gt; Limits</span>.
    </p>
  );
}
