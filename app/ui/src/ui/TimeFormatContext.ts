import { createContext, useContext } from "react";
import type { TimeFormat } from "../settings/Settings";

export const TimeFormatContext = createContext<TimeFormat>("system");

export const useTimeFormat = (): TimeFormat => useContext(TimeFormatContext);
