// Records of video looks.

export interface LookArgs {
  folder: string;
  destination: string;
  cube: string;
  strength: number;
  tools_folder?: string | null;
}

export interface LookProgress {
  done: number;
  clips: number;
  name: string;
  seconds: number;
  seconds_total: number;
}

export type LookOutcome = Record<string, unknown>;

export interface LookStatus {
  running: boolean;
  progress: LookProgress | null;
  outcome: LookOutcome | null;
  stopped: boolean;
  error: string | null;
}

export type LookChoice = Record<string, unknown>;

export type LookPreview = Record<string, unknown>;

export type LookStills = Record<string, unknown>;
