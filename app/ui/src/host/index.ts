export { invoke, currentWindowLabel } from "./invoke";
export { emit, emitTo, listen, type HostEvent, type Unlisten } from "./events";
export { getCurrentWindow, windowByLabel, HostWindow } from "./window";
export { getName, getVersion, getIdentifier } from "./app";
export { useTransport, HostError, type HostErrorCode, type HostTransport, type EventDelivery } from "./transport";
