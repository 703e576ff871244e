import type { SessionSnapshot } from './types/account';
import type { Screen } from './types/screen';

export function cameraMode(s: SessionSnapshot): boolean {
  return s.camera != null;
}

/**
 * The words the native side gives `camera_error` when the service has ended
 * the camera's session (a heartbeat, or the check of the pairing at
 * start-up, refused with 401 or 403). Its workers are stopped then.
 */
export const CAMERA_SESSION_ENDED = 'Session ended, expired or permission changed. Pair again from the wedding.';

/** Whether the paired camera's session is known to have ended: the way on is to disconnect and pair again. */
export function cameraSessionEnded(s: SessionSnapshot): boolean {
  return cameraMode(s) && s.camera_error === CAMERA_SESSION_ENDED;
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
