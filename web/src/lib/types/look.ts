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

export interface LookFailure {
  file: string;
  reason: string;
}

export interface LookOutcome {
  destination: string;
  graded: number;
  already_there: number;
  failed: LookFailure[];
}

export interface LookStatus {
  running: boolean;
  progress: LookProgress | null;
  outcome: LookOutcome | null;
  stopped: boolean;
  error: string | null;
}

export interface CubeInfo {
  size: number;
  title: string | null;
}

export interface LookChoice {
  path: string;
  cube: CubeInfo;
}

export interface LookPreview {
  clips: number;
  bytes: number;
}

export interface LookStills {
  clip: string;
  plain: string;
  graded: string;
}
