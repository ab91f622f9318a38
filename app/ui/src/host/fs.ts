import { invoke } from "./invoke";

export interface FileInfo {
  size: number;
  /** Milliseconds since the epoch, or null when the system has none. */
  mtime: number | null;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

export const exists = (path: string): Promise<boolean> => invoke<boolean>("fs.exists", { path });
export const stat = (path: string): Promise<FileInfo> => invoke<FileInfo>("fs.stat", { path });
export const lstat = (path: string): Promise<FileInfo> => invoke<FileInfo>("fs.lstat", { path });
export const readDir = (path: string): Promise<DirEntry[]> => invoke<DirEntry[]>("fs.readDir", { path });
export const readTextFile = (path: string): Promise<string> => invoke<string>("fs.readTextFile", { path });

export const writeTextFile = (path: string, contents: string, options: { append?: boolean } = {}): Promise<void> =>
  invoke("fs.writeTextFile", { path, contents, append: options.append === true });

export const mkdir = (path: string, options: { recursive?: boolean } = {}): Promise<void> =>
  invoke("fs.mkdir", { path, recursive: options.recursive === true });

export const remove = (path: string, options: { recursive?: boolean } = {}): Promise<void> =>
  invoke("fs.remove", { path, recursive: options.recursive === true });

export const rename = (oldPath: string, newPath: string): Promise<void> => invoke("fs.rename", { oldPath, newPath });
