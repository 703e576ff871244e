// Records of the card backup.

export interface BackupStartArgs {
  source: string;
  drives: string[];
  name: string;
}

export interface BackupProgress {
  done_files: number;
  total_files: number;
  done_bytes: number;
  total_bytes: number;
}

export interface BackupFailure {
  [key: string]: unknown;
}

export interface BackupReport {
  files: number;
  bytes: number;
  copies: number;
  verified: number;
  already_there: number;
  failures: BackupFailure[];
  destinations: string[];
}

export interface BackupStatus {
  running: boolean;
  progress: BackupProgress | null;
  report: BackupReport | null;
  stopped: boolean;
  error: string | null;
}

export type BackupPreview = Record<string, unknown>;
