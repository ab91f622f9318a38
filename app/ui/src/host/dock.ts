import { invoke } from "./invoke";

/** "dock": the main window keeps its taskbar entry; "menubar": it leaves the taskbar while a tray icon exists. */
export const setDockMode = (mode: "dock" | "menubar"): Promise<void> => invoke("set_dock_mode", { mode });
