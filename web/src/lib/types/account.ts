// Records of the studio account: the session snapshot, sign-in and the list of functions.

import type { JobInfo } from './upload';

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
