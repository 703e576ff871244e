import type { FunctionRow } from './types/account';
import type { FootageProgress } from './types/footage';

const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes;
  let unit = -1;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${text} ${SIZE_UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  if (!(bytesPerSecond > 0)) return '—';
  return `${formatSize(bytesPerSecond)}/s`;
}

export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '—';
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

const countFormat = new Intl.NumberFormat('en-IN');

export function formatCount(n: number): string {
  return countFormat.format(n);
}

const dateFormat = new Intl.DateTimeFormat('en-IN', {
  day: 'numeric',
  month: 'short',
  year: 'numeric',
  timeZone: 'Asia/Kolkata',
});

function daysInMonth(year: number, month: number): number {
  if (month === 2) {
    const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
    return leap ? 29 : 28;
  }
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** Year, month and day of a real calendar date written YYYY-MM-DD, else none. */
export function calendarDate(text: string): [number, number, number] | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  return [year, month, day];
}

/**
 * A calendar date written YYYY-MM-DD, shown in the studio's own zone. The
 * pattern and the calendar are checked here rather than left to the engine's
 * date parser, which would roll an impossible date such as 2025-02-30 over
 * into March in some engines; any text that is not a real date comes back
 * unchanged.
 */
export function formatDate(text: string): string {
  if (text === '') return '';
  const parts = calendarDate(text);
  if (!parts) return text;
  const [year, month, day] = parts;
  // Midnight at UTC+05:30. The year is set on its own: `Date.UTC` would read
  // the years 0 to 99 as 1900 to 1999.
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setTime(date.getTime() - (5 * 60 + 30) * 60 * 1000);
  if (!Number.isFinite(date.getTime())) return text;
  return dateFormat.format(date);
}

export function lastPathPart(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

/** The line that stands in a chosen folder's preview once a new look at it could not read it. */
export const FOLDER_GONE = 'This folder is gone or cannot be read.';

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

export function todayText(now: Date = new Date()): string {
  return `${String(now.getFullYear()).padStart(4, '0')}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
}

export function splitFilenames(text: string): string[] {
  const body = text.startsWith('\uFEFF') ? text.slice(1) : text;
  return body.split(/\r\n|\n|\r/).filter((line) => line.trim() !== '');
}

export interface WeddingGroup {
  id: string;
  title: string;
  rows: FunctionRow[];
}

export function groupWeddings(rows: FunctionRow[]): WeddingGroup[] {
  const groups: WeddingGroup[] = [];
  const byId = new Map<string, WeddingGroup>();
  for (const row of rows) {
    let group = byId.get(row.wedding_id);
    if (!group) {
      group = {
        id: row.wedding_id,
        title: row.couple_names !== '' ? row.couple_names : row.wedding_title,
        rows: [],
      };
      byId.set(row.wedding_id, group);
      groups.push(group);
    }
    group.rows.push(row);
  }
  return groups;
}

export function formatHours(hours: number): string {
  if (hours < 1) return `${Math.max(1, Math.round(hours * 60))} min`;
  return `${hours.toFixed(1)} h`;
}

function stepCount(progress: FootageProgress): string {
  return `${formatCount(Math.min(progress.done + 1, progress.total))} of ${formatCount(progress.total)}`;
}

export function footageStageText(progress: FootageProgress | null | undefined): string {
  if (!progress || progress.stage === 'finding') return 'Looking through the folder…';
  switch (progress.stage) {
    case 'reading':
      return `Reading clips: ${stepCount(progress)}`;
    case 'listening':
      return `Listening, to line the cameras up: ${stepCount(progress)}`;
    default:
      return 'Writing the project…';
  }
}

export function footagePercent(progress: FootageProgress | null | undefined): number {
  if (!progress || progress.stage === 'finding') return 0;
  const r = progress.total === 0 ? 0 : progress.done / progress.total;
  switch (progress.stage) {
    case 'reading':
      return Math.round(15 * r);
    case 'listening':
      return Math.round(15 + 83 * r);
    default:
      return 99;
  }
}

/**
 * The local hour and minute of a service time stamp, or none when the text is
 * missing or is not an ISO 8601 date-time: a bad value is left out rather
 * than shown as "Invalid Date". Only the ISO form is handed to the engine's
 * parser, whose handling of other shapes differs between engines.
 */
export function formatClockTime(stamp: string | null | undefined): string | null {
  if (typeof stamp !== 'string') return null;
  const m =
    /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?)(Z|z|[+-]\d{2}:?\d{2})?$/.exec(stamp.trim());
  if (!m) return null;
  const [, day, time, zone] = m;
  if (!calendarDate(day)) return null;
  let zoneText = zone ?? '';
  if (/^[+-]\d{4}$/.test(zoneText)) zoneText = `${zoneText.slice(0, 3)}:${zoneText.slice(3)}`;
  if (zoneText === 'z') zoneText = 'Z';
  // Fractions beyond milliseconds are not read the same way everywhere.
  const timeText = time.replace(/(\.\d{3})\d+$/, '$1');
  const at = new Date(`${day}T${timeText}${zoneText}`);
  if (!Number.isFinite(at.getTime())) return null;
  return new Intl.DateTimeFormat('en-IN', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(at);
}
