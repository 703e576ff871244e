// Records of the footage sort.

export interface Day {
  name: string;
  date?: string | null;
  start_time?: string | null;
}

export interface FootageStartArgs {
  folder: string;
  destination: string;
  title: string;
  days: Day[];
  tools_folder?: string | null;
}

export type FootageStage = 'finding' | 'reading' | 'listening' | 'writing';

export interface FootageProgress {
  stage: FootageStage | string;
  done: number;
  total: number;
}

export type FootageOutcome = Record<string, unknown>;

export interface FootageStatus {
  running: boolean;
  progress: FootageProgress | null;
  outcome: FootageOutcome | null;
  stopped: boolean;
  error: string | null;
  undated: string[];
  same_day_without_times: string[];
}

export type ToolPaths = Record<string, unknown>;

export type FootagePreview = Record<string, unknown>;
