// Records of the upload pipeline: the stored job, statistics, folder previews and failures.

export interface JobInfo {
  folder: string;
  wedding_id: string;
  wedding_title: string;
  function_id: string;
  function_name: string;
  include_raw: boolean;
  watch_exports: boolean;
}

export interface UploadStats {
  queued: number;
  uploading: number;
  uploaded: number;
  completed: number;
  failed: number;
  total: number;
  bytes_done: number;
  bytes_total: number;
  speed_bps: number;
  eta_s: number | null;
  current_file: string | null;
  paused: boolean;
  running: boolean;
  last_error: string | null;
  /** Drives (mount points) that do not answer; their photos wait while the others go on. */
  not_answering: string[];
}

export interface StartArgs {
  folder: string;
  wedding_id: string;
  wedding_title: string;
  function_id: string;
  function_name: string;
  include_raw: boolean;
  watch_exports?: boolean;
}

export interface StartResult {
  enqueued: number;
  already_known: number;
}

export interface FolderPreview {
  files: number;
  bytes: number;
}

export interface FailedFile {
  id: number;
  filename: string;
  path: string;
  size: number;
  attempts: number;
  error: string | null;
}
