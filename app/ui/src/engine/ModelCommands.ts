// The engine's model commands: what is installed, and downloading or verifying models
// with progress, failing with the kind of trouble the engine names.
import { queryEngine } from "./EngineClient";
import { LONG_TIMEOUT_MS, QUERY_TIMEOUT_MS } from "./EngineCommands";
import { eventName, textOf } from "./EngineEvent";
import { parseModelProgress, parseModelStatus, type ModelProgress, type ModelsStatus } from "./EngineValues";

export const readModelsStatus = (timeoutMs = QUERY_TIMEOUT_MS): Promise<ModelsStatus> =>
  queryEngine(
    ["models-status"],
    "models_status",
    (event) => {
      if (!Array.isArray(event.models)) throw new Error("Sidecar models status response is malformed.");
      return { models: event.models.map(parseModelStatus) };
    },
    timeoutMs,
  );

export type ModelFailureKind = "offline" | "server" | "notFound" | "other";

export class ModelDownloadFailure extends Error {
  constructor(
    readonly kind: ModelFailureKind,
    message: string,
  ) {
    super(message);
    this.name = "ModelDownloadFailure";
  }
}

export interface ModelDownloadOptions {
  only?: string;
  missingOnly?: boolean;
  force?: boolean;
  verify?: boolean;
}

const failureKinds: readonly string[] = ["offline", "server", "notFound", "other"];

export async function downloadModels(
  onProgress: (report: ModelProgress) => void,
  options: ModelDownloadOptions = {},
  timeoutMs = LONG_TIMEOUT_MS,
): Promise<{ modelIdAsr: string; modelIdDiar: string }> {
  const modes = [options.missingOnly, options.force, options.verify].filter((mode) => mode === true).length;
  if (modes > 1) throw new Error("Model command modes are mutually exclusive.");
  if (options.force === true && options.only === undefined) throw new Error("Force requires a selected model.");
  const args = ["models"];
  if (options.only !== undefined) args.push("--only", options.only);
  if (options.missingOnly === true) args.push("--missing");
  else if (options.force === true) args.push("--force");
  else if (options.verify === true) args.push("--verify");
  return queryEngine(
    args,
    "models_ready",
    (event) => ({ modelIdAsr: String(event.model_id_asr ?? ""), modelIdDiar: String(event.model_id_diar ?? "") }),
    timeoutMs,
    {
      onOther: (event) => {
        if (eventName(event) === "progress") onProgress(parseModelProgress(event));
      },
      mapFatal: (event) => {
        const message = textOf(event.message) || "Sidecar model download failed.";
        if (!("kind" in event)) return new Error(message);
        const kind = failureKinds.includes(event.kind as string) ? (event.kind as ModelFailureKind) : "other";
        return new ModelDownloadFailure(kind, message);
      },
    },
  );
}
