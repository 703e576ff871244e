import type { SessionSnapshot } from './types/account';
import type { Screen } from './types/screen';

export function cameraMode(s: SessionSnapshot): boolean {
  return s.camera != null;
}

export function watchingExports(s: SessionSnapshot): boolean {
  return s.job != null && s.job.watch_exports === true;
}

export function hasUploadWork(s: SessionSnapshot): boolean {
  return s.pending > 0 || watchingExports(s);
}

export function uploadTarget(s: SessionSnapshot): Screen {
  if (!s.logged_in) return 'login';
  return hasUploadWork(s) ? 'progress' : 'pick';
}
