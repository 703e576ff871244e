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
  // signed out, the resume was refused) nothing is under way to report.
  if (
    upload &&
    upload.total > 0 &&
    upload.completed + upload.failed < upload.total &&
    (upload.running || upload.paused)
  ) {
    const word = upload.paused ? 'Upload paused' : 'Uploading';
    const percent = upload.bytes_total === 0 ? 0 : Math.floor((upload.bytes_done / upload.bytes_total) * 100);
    return {
      text: `${word}: ${formatCount(upload.completed)} of ${formatCount(upload.total)}`,
      percent,
      screen: 'progress',
    };
  }
  return null;
}
