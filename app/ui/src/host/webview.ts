import { invoke } from "./invoke";

export interface WebviewWindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  center: boolean;
  resizable: boolean;
  closable: boolean;
  visible: boolean;
  focus: boolean;
}

/** Creates a window with its own page at run time. */
export const createWebviewWindow = (label: string, options: WebviewWindowOptions): Promise<void> =>
  invoke("webview.create", { label, ...options });

/** Sets the size of a window's content area, in logical pixels. */
export const setWindowSize = (label: string, width: number, height: number): Promise<void> =>
  invoke("window.setSize", { label, width, height });

export const centerWindow = (label: string): Promise<void> => invoke("window.center", { label });
export const destroyWindow = (label: string): Promise<void> => invoke("window.destroy", { label });
