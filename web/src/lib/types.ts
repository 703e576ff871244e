// Records that the native commands answer and the events carry.

export interface JobInfo {
  folder: string;
  wedding_id: string;
  wedding_title: string;
  function_id: string;
  function_name: string;
  include_raw: boolean;
  watch_exports: boolean;
}

export interface CameraSession {
  id: string;
  function_id: string;
  wedding_id: string;
  function_name: string;
  wedding_title: string;
  label: string;
  status: string;
  expires_at: string | null;
  pairing_expires_at: string | null;
  device_name: string | null;
  last_seen_at: string | null;
  folder_ready: boolean;
  queued: number;
  ready: number;
  processing: number;
  failed: number;
  last_error: string | null;
}

export interface SessionSnapshot {
  api_base: string;
  logged_in: boolean;
  user_name: string | null;
  company_name: string | null;
  role: string | null;
  job: JobInfo | null;
  pending: number;
  engine_running: boolean;
  camera: CameraSession | null;
  camera_error: string | null;
}

export interface CompanyChoice {
  company_id: string;
  company_name: string;
  role: string;
}

export interface LoginOutcome {
  logged_in: boolean;
  companies: CompanyChoice[];
}

export interface OtpRequestOut {
  phone: string;
  expires_in_seconds: number;
}

export interface FunctionRow {
  wedding_id: string;
  wedding_title: string;
  couple_names: string;
  wedding_status: string;
  function_id: string;
  function_name: string;
  date: string | null;
  start_time: string | null;
  venue: string | null;
  position: number;
  photo_count: number;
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

// ---- card backup ----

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

// ---- selection tools ----

/** The RAW match review; handed back to `copy_selected_raws` exactly as received. */
export type MatchStatus = 'ready' | 'missing' | 'ambiguous' | 'destination_exists' | 'invalid_name';

export interface RawMatch {
  filename: string;
  status: MatchStatus;
  candidates: string[];
  fingerprint: string | null;
}

/** Sent back to `copy_selected_raws` exactly as it was answered. */
export interface Review {
  source: string;
  destination: string;
  entries: RawMatch[];
}

export interface FileFailure {
  filename: string;
  reason: string;
}

export interface RawCopyResult {
  copied: number;
  skipped: number;
  failed: FileFailure[];
}

export type RatingPlan =
  | 'create'
  | 'raise'
  | 'already_rated'
  | 'missing'
  | 'ambiguous'
  | 'invalid_name'
  | 'inside_file'
  | 'unsafe_sidecar';

export interface RatingEntry {
  filename: string;
  plan: RatingPlan;
  candidates: string[];
  current: number | null;
}

export interface RatingPreview {
  rating: number;
  entries: RatingEntry[];
}

export interface RatingResult {
  rating: number;
  created: number;
  raised: number;
  already_rated: number;
  skipped: number;
  failed: FileFailure[];
}

// ---- footage ----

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

// ---- looks ----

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

export type Screen =
  | 'home'
  | 'login'
  | 'pick'
  | 'progress'
  | 'camera'
  | 'backup'
  | 'raws'
  | 'footage'
  | 'look'
  | 'settings';
