// The main window's banner for a failed operation, with the retry that fits it.
import { Button } from "../ui/Button";

export interface OperationFailure {
  text: string;
  kind: "none" | "exports" | "onboarding";
}

export function OperationError({
  error,
  exportsPending,
  disabled,
  onRetryOnboarding,
  onRetryExports,
}: {
  error: OperationFailure | null;
  /** Some meetings' files still wait for "Retry exports". */
  exportsPending: boolean;
  disabled: boolean;
  onRetryOnboarding(): void;
  onRetryExports(): void;
}) {
  if (!error) return null;
  return (
    <div className="operation-error" role="alert">
      <span>{error.text}</span>
      {error.kind === "onboarding" ? (
        <Button size="sm" disabled={disabled} onClick={onRetryOnboarding}>
          Retry onboarding
        </Button>
      ) : error.kind === "exports" || exportsPending ? (
        <Button size="sm" disabled={disabled} onClick={onRetryExports}>
          Retry exports
        </Button>
      ) : null}
    </div>
  );
}
