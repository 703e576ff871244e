import { formatCount } from './format';
import type { BackupStatus } from './types/backup';
import type { FootageStatus } from './types/footage';
import type { LookStatus } from './types/look';
import type { Screen } from './types/screen';
import type { UploadStats } from './types/upload';

export interface ActivityLine {
  text: string;
  /** Width of the thin bar, or none for a line without a bar. */
  percent: number | null;
  screen: Screen;
  /** A path the text names, drawn cut in its middle when too long for its line. */
  path?: string;
}

/**
 * Why an upload with nothing on its way waits: the drives that do not answer
 * hold its photos.
 */
function waitingText(drives: readonly string[]): string {
  if (drives.length === 1) return `Upload waiting: ${drives[0]} is not answering`;
  return `Upload waiting: ${formatCount(drives.length)} drives are not answering`;
}

/**
 * How far an upload has come, in percent (not rounded), at most 100. The
 * bytes counted include those of photos in flight, read but not yet stored
 * or confirmed: while a photo is queued or in flight it stays short of 100.
 */
export function uploadPercent(upload: UploadStats): number {
  if (upload.bytes_total === 0) return 0;
  const percent = Math.min(100, (upload.bytes_done / upload.bytes_total) * 100);
  return upload.queued + upload.uploading + upload.uploaded > 0 ? Math.min(percent, 99.9) : percent;
}

/** The one line of running work that the rail shows, most specific job first. */
export function currentActivity(
  upload: UploadStats | null | undefined,
  footage: FootageStatus | null | undefined,
  backup: BackupStatus | null | undefined,
  look: LookStatus | null | undefined,
): ActivityLine | null {
  if (backup?.running) {
    const p = backup.progress;
    if (!p) return { text: 'Backing up a card', percent: null, screen: 'backup' };
    const percent = p.total_bytes === 0 ? 0 : Math.floor((p.done_bytes / p.total_bytes) * 100);
    return {
      text: `Backing up a card: ${formatCount(p.done_files)} of ${formatCount(p.total_files)}`,
      percent,
      screen: 'backup',
    };
  }
  if (look?.running) {
    const p = look.progress;
    const text = p
      ? `Applying a look: clip ${formatCount(p.done + 1)} of ${formatCount(p.clips)}`
      : 'Applying a look';
    return { text, percent: null, screen: 'look' };
  }
  if (footage?.running) {
    const p = footage.progress;
    let text: string;
    if (!p || p.stage === 'finding') text = 'Sorting video';
    else {
      const n = `${formatCount(Math.min(p.done + 1, p.total))} of ${formatCount(p.total)}`;
      if (p.stage === 'reading') text = `Sorting video: reading ${n}`;
      else if (p.stage === 'listening') text = `Sorting video: listening ${n}`;
      else text = 'Sorting video: writing the project';
    }
    return { text, percent: null, screen: 'footage' };
  }
  // Rows left open are uploading only while an engine works on them (or
  // holds them paused): with none (the camera's session ended, the user
  // signed out, the resume was refused) nothing is under way to report. An
  // engine with nothing it can send naps while photos wait on a drive that
  // does not answer: the job is still under way, and the line says why
  // nothing moves.
  const waiting = upload?.not_answering ?? [];
  if (
    upload &&
    upload.total > 0 &&
    upload.completed + upload.failed < upload.total &&
    (upload.running || upload.paused || waiting.length > 0)
  ) {
    const percent = Math.floor(uploadPercent(upload));
    if (!upload.running && !upload.paused) {
      const line: ActivityLine = { text: waitingText(waiting), percent, screen: 'progress' };
      if (waiting.length === 1) line.path = waiting[0];
      return line;
    }
    const word = upload.paused ? 'Upload paused' : 'Uploading';
    return {
      text: `${word}: ${formatCount(upload.completed)} of ${formatCount(upload.total)}`,
      percent,
      screen: 'progress',
    };
  }
  return null;
}
