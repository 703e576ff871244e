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
  file: string;
  reason: string;
}

/** A destination whose checksum list could not be written. */
export interface ManifestFailure {
  destination: string;
  reason: string;
}

export interface BackupReport {
  files: number;
  bytes: number;
  copies: number;
  verified: number;
  already_there: number;
  failures: BackupFailure[];
  destinations: string[];
  manifest_failures: ManifestFailure[];
}

export interface BackupStatus {
  running: boolean;
  progress: BackupProgress | null;
  report: BackupReport | null;
  stopped: boolean;
  error: string | null;
}

/** What `backup_preview` answers; read by the card backup screen. */
export interface BackupPreview {
  files: number;
  bytes: number;
}
