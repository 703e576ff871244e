import { describe, expect, it } from 'vitest';
import { currentActivity } from '../src/lib/activity';
import type { BackupStatus } from '../src/lib/types/backup';
import type { FootageStatus } from '../src/lib/types/footage';
import type { LookStatus } from '../src/lib/types/look';
import { stats } from './harness';

const backup = (over: Partial<BackupStatus>): BackupStatus => ({
  running: true,
  progress: null,
  report: null,
  stopped: false,
  error: null,
  ...over,
});
const look = (over: Partial<LookStatus>): LookStatus => ({
  running: true,
  progress: null,
  outcome: null,
  stopped: false,
  error: null,
  ...over,
});
const footage = (over: Partial<FootageStatus>): FootageStatus => ({
  running: true,
  progress: null,
  outcome: null,
  stopped: false,
  error: null,
  undated: [],
  same_day_without_times: [],
  ...over,
});

const uploading = stats({ total: 200000, completed: 123456, bytes_done: 999, bytes_total: 1000, queued: 5, running: true });

describe('currentActivity', () => {
  it.each([
    ['nothing known', [null, null, null, null], null],
    ['idle upload with nothing queued', [stats({ total: 0 }), null, null, null], null],
    ['every file completed or failed', [stats({ total: 5, completed: 3, failed: 2 }), null, null, null], null],
    // Rows nothing uploads (no engine: the camera's session ended, a sign-out, a refused resume) are not "Uploading".
    ['rows left open without an engine', [stats({ total: 8, queued: 8, running: false }), null, null, null], null],
    [
      'an upload',
      [uploading, null, null, null],
      { text: 'Uploading: 1,23,456 of 2,00,000', percent: 99, screen: 'progress' },
    ],
    // The engine naps: every photo left waits on a drive that does not answer.
    [
      'photos waiting on a drive that does not answer',
      [stats({ total: 12, uploading: 3, queued: 9, bytes_done: 441, bytes_total: 1818, not_answering: ['/media/asha/EOS_DIGITAL'] }), null, null, null],
      {
        text: 'Upload waiting: /media/asha/EOS_DIGITAL is not answering',
        percent: 24,
        screen: 'progress',
        path: '/media/asha/EOS_DIGITAL',
      },
    ],
    [
      'photos waiting on two drives that do not answer',
      [stats({ total: 12, queued: 12, bytes_total: 1818, not_answering: ['/media/a', '/mnt/share'] }), null, null, null],
      { text: 'Upload waiting: 2 drives are not answering', percent: 0, screen: 'progress' },
    ],
    [
      'the other drives\u2019 photos going on',
      [stats({ total: 12, queued: 9, uploading: 3, running: true, not_answering: ['/media/a'] }), null, null, null],
      { text: 'Uploading: 0 of 12', percent: 0, screen: 'progress' },
    ],
    [
      'paused while a drive does not answer',
      [stats({ total: 12, queued: 12, paused: true, not_answering: ['/media/a'] }), null, null, null],
      { text: 'Upload paused: 0 of 12', percent: 0, screen: 'progress' },
    ],
    [
      'every byte counted, photos still in flight',
      [stats({ total: 12, uploading: 3, queued: 9, bytes_done: 1900, bytes_total: 1818, running: true }), null, null, null],
      { text: 'Uploading: 0 of 12', percent: 99, screen: 'progress' },
    ],
    [
      'a paused upload without bytes',
      [stats({ total: 3, paused: true }), null, null, null],
      { text: 'Upload paused: 0 of 3', percent: 0, screen: 'progress' },
    ],
    [
      'a backup before its first report, beside an upload',
      [uploading, null, backup({}), null],
      { text: 'Backing up a card', percent: null, screen: 'backup' },
    ],
    [
      'a backup with progress wins over a look and footage',
      [
        uploading,
        footage({}),
        backup({ progress: { done_files: 1500, total_files: 200000, done_bytes: 1, total_bytes: 3 } }),
        look({}),
      ],
      { text: 'Backing up a card: 1,500 of 2,00,000', percent: 33, screen: 'backup' },
    ],
    [
      'a backup over an empty card',
      [null, null, backup({ progress: { done_files: 0, total_files: 0, done_bytes: 0, total_bytes: 0 } }), null],
      { text: 'Backing up a card: 0 of 0', percent: 0, screen: 'backup' },
    ],
    [
      'a finished backup gives way',
      [uploading, null, backup({ running: false }), null],
      { text: 'Uploading: 1,23,456 of 2,00,000', percent: 99, screen: 'progress' },
    ],
    ['a look without progress', [null, footage({}), null, look({})], { text: 'Applying a look', percent: null, screen: 'look' }],
    [
      'a look with progress',
      [null, null, null, look({ progress: { done: 0, clips: 3, name: 'a.mov', seconds: 0, seconds_total: 0 } })],
      { text: 'Applying a look: clip 1 of 3', percent: null, screen: 'look' },
    ],
    ['footage finding', [null, footage({ progress: { stage: 'finding', done: 0, total: 0 } }), null, null], { text: 'Sorting video', percent: null, screen: 'footage' }],
    [
      'footage reading',
      [uploading, footage({ progress: { stage: 'reading', done: 9, total: 9 } }), null, null],
      { text: 'Sorting video: reading 9 of 9', percent: null, screen: 'footage' },
    ],
    [
      'footage listening',
      [null, footage({ progress: { stage: 'listening', done: 1, total: 4 } }), null, null],
      { text: 'Sorting video: listening 2 of 4', percent: null, screen: 'footage' },
    ],
    [
      'footage writing',
      [null, footage({ progress: { stage: 'writing', done: 0, total: 0 } }), null, null],
      { text: 'Sorting video: writing the project', percent: null, screen: 'footage' },
    ],
  ] as const)('%s', (_name, args, expected) => {
    const [u, f, b, l] = args as unknown as Parameters<typeof currentActivity>;
    expect(currentActivity(u, f, b, l)).toEqual(expected);
  });
});
