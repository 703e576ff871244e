// Records of the selection tools: RAW collection and pick ratings.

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
