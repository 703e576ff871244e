import { describe, expect, it } from 'vitest';
import {
  footagePercent,
  footageStageText,
  formatClockTime,
  formatCount,
  formatDate,
  formatDuration,
  formatHours,
  formatSize,
  formatSpeed,
  groupWeddings,
  lastPathPart,
  splitFilenames,
  todayText,
} from '../src/lib/format';
import type { FunctionRow } from '../src/lib/types/account';
import { functionRow } from './harness';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10239, '10.0 KB'],
    [10240, '10 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [1024 ** 4, '1.0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%d bytes → %s', (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected);
  });
});

describe('formatSpeed', () => {
  it.each([
    [0, '—'],
    [-5, '—'],
    [2048, '2.0 KB/s'],
    [500, '500 B/s'],
  ])('%d → %s', (bps, expected) => {
    expect(formatSpeed(bps)).toBe(expected);
  });
});

describe('formatDuration', () => {
  it.each([
    [null, '—'],
    [undefined, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [-3, '0s'],
    [59.4, '59s'],
    [59.5, '1m 0s'],
    [60, '1m 0s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [7322, '2h 2m'],
  ])('%s → %s', (seconds, expected) => {
    expect(formatDuration(seconds as number | null)).toBe(expected);
  });
});

describe('formatCount groups digits the Indian way', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1,000'],
    [100000, '1,00,000'],
    [1234567, '12,34,567'],
  ])('%d → %s', (n, expected) => {
    expect(formatCount(n)).toBe(expected);
  });
});

describe('formatDate', () => {
  it.each([
    ['2025-03-05', '5 Mar 2025'],
    ['2024-02-29', '29 Feb 2024'],
    ['2000-02-29', '29 Feb 2000'],
    ['2025-12-31', '31 Dec 2025'],
    ['0025-03-05', '5 Mar 25'],
  ])('%s → %s', (input, expected) => {
    expect(formatDate(input)).toBe(expected);
  });

  it.each([
    '2025-02-30',
    '2023-02-29',
    '1900-02-29',
    '2025-04-31',
    '2025-13-01',
    '2025-00-10',
    '2025-01-00',
    '2025-3-5',
    '05-03-2025',
    '2025-03-05T10:00',
    'tomorrow',
  ])('leaves %s unchanged', (input) => {
    expect(formatDate(input)).toBe(input);
  });

  it('gives an empty text for an empty one', () => {
    expect(formatDate('')).toBe('');
  });
});

describe('formatClockTime', () => {
  it('writes a valid stamp as a two-digit hour and minute', () => {
    const out = formatClockTime('2025-03-05T18:07:00Z');
    expect(out).toMatch(/^\d{2}:\d{2}$/);
    const at = new Date('2025-03-05T18:07:00Z');
    expect(out).toBe(`${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`);
  });

  it.each([
    ['2025-03-05T18:07:00+05:30'],
    ['2025-03-05T18:07:00+0530'],
    ['2025-03-05 18:07:00Z'],
    ['2025-03-05T18:07:00.123456Z'],
  ])('reads %s', (stamp) => {
    expect(formatClockTime(stamp)).toMatch(/^\d{2}:\d{2}$/);
  });

  it.each([[null], [undefined], [''], ['soon'], ['2025-02-30T10:00:00Z'], ['2025-03-05T25:00:00Z'], ['1741197600']])(
    'leaves %s out',
    (stamp) => {
      expect(formatClockTime(stamp as string | null)).toBeNull();
    },
  );
});

describe('lastPathPart', () => {
  it.each([
    ['C:\\Cards\\A001\\', 'A001'],
    ['/home/asha/Exports/', 'Exports'],
    ['photo.jpg', 'photo.jpg'],
    ['a/b\\c', 'c'],
    ['///', ''],
    ['', ''],
  ])('%s → %s', (path, expected) => {
    expect(lastPathPart(path)).toBe(expected);
  });
});

describe('splitFilenames', () => {
  it('drops one BOM and blank lines, keeps the other lines untouched', () => {
    expect(splitFilenames('\uFEFFa.jpg\r\n  b.jpg \n\n   \rc.JPG\r\r\n\t\n')).toEqual(['a.jpg', '  b.jpg ', 'c.JPG']);
  });

  it('drops only the first BOM', () => {
    expect(splitFilenames('\uFEFF\uFEFFx')).toEqual(['\uFEFFx']);
  });

  it('gives nothing for an empty text', () => {
    expect(splitFilenames('')).toEqual([]);
  });
});

describe('formatHours', () => {
  it.each([
    [0, '1 min'],
    [0.004, '1 min'],
    [0.5, '30 min'],
    [0.999, '60 min'],
    [1, '1.0 h'],
    [2.25, '2.3 h'],
  ])('%d → %s', (hours, expected) => {
    expect(formatHours(hours)).toBe(expected);
  });
});

describe('todayText', () => {
  it('writes the local date with padding', () => {
    expect(todayText(new Date(2025, 2, 5, 23, 59))).toBe('2025-03-05');
  });
});

const row = (over: Partial<FunctionRow>): FunctionRow => functionRow(over);

describe('groupWeddings', () => {
  it('groups by wedding in order of first appearance and prefers the couple as title', () => {
    const rows = [
      row({ wedding_id: 'w2', wedding_title: 'Second', couple_names: 'Ria & Dev', function_id: 'a' }),
      row({ wedding_id: 'w1', wedding_title: 'First', function_id: 'b' }),
      row({ wedding_id: 'w2', wedding_title: 'Second', couple_names: 'Ria & Dev', function_id: 'c' }),
    ];
    const groups = groupWeddings(rows);
    expect(groups.map((g) => [g.id, g.title, g.rows.map((r) => r.function_id)])).toEqual([
      ['w2', 'Ria & Dev', ['a', 'c']],
      ['w1', 'First', ['b']],
    ]);
  });
});

describe('footage progress texts', () => {
  it.each([
    [null, 'Looking through the folder…', 0],
    [{ stage: 'finding', done: 0, total: 0 }, 'Looking through the folder…', 0],
    [{ stage: 'reading', done: 4, total: 10 }, 'Reading clips: 5 of 10', 6],
    [{ stage: 'reading', done: 10, total: 10 }, 'Reading clips: 10 of 10', 15],
    [{ stage: 'reading', done: 0, total: 0 }, 'Reading clips: 0 of 0', 0],
    [{ stage: 'listening', done: 1, total: 2 }, 'Listening, to line the cameras up: 2 of 2', 57],
    [{ stage: 'writing', done: 0, total: 1 }, 'Writing the project…', 99],
  ])('%j', (progress, expectedText, expectedPercent) => {
    expect(footageStageText(progress)).toBe(expectedText);
    expect(footagePercent(progress)).toBe(expectedPercent);
  });
});
