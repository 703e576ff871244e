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

export type Placement = 'reference' | 'sound' | 'clock_uncertain' | 'clock_only';

export interface FunctionSummary {
  name: string;
  moments: number;
  clips: number;
  hours: number;
}

export interface FootageSummary {
  clips: number;
  hours: number;
  set_aside: number;
  syncs_to_check: number;
  functions: FunctionSummary[];
}

export interface ClipSummary {
  name: string;
  camera: string;
  seconds: number;
  placed: Placement | string;
}

export interface MomentSummary {
  function: string;
  number: number;
  seconds: number;
  clips: ClipSummary[];
}

export interface FootageOutcome {
  project: string;
  summary: FootageSummary;
  moments: MomentSummary[];
  set_aside: string[];
  unreadable: string[];
}

export interface FootageStatus {
  running: boolean;
  progress: FootageProgress | null;
  outcome: FootageOutcome | null;
  stopped: boolean;
  error: string | null;
  undated: string[];
  same_day_without_times: string[];
}

/** What `footage_tools` answers: whether ffmpeg and ffprobe were both found. */
export interface ToolPaths {
  found: boolean;
}

export interface CameraCount {
  name: string;
  files: number;
}

export interface FootagePreview {
  files: number;
  bytes: number;
  cameras: CameraCount[];
}
