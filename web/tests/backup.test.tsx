import { describe, expect, it, vi } from 'vitest';
import { BackupScreen, FOLDER_NAME_EXAMPLE } from '../src/screens/Backup';
import { todayText } from '../src/lib/format';
import type { BackupReport, BackupStatus } from '../src/lib/types/backup';
import {
  actionBar,
  alerts,
  answerFolders,
  button,
  click,
  during,
  field,
  hasButton,
  middlePaths,
  mount,
  region as labelledPart,
  settle,
  text,
  type,
  unmount,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();

/** The screen's cards are regions. */
const region = (label: string) => labelledPart(label, 'region');

const empty: BackupStatus = { running: false, progress: null, report: null, stopped: false, error: null };
const running = (over: Partial<BackupStatus> = {}): BackupStatus => ({ ...empty, running: true, ...over });

function report(over: Partial<BackupReport> = {}): BackupReport {
  return {
    files: 1234567,
    bytes: 5 * 1024 * 1024 * 1024,
    copies: 2,
    verified: 1234567,
    already_there: 0,
    failures: [],
    destinations: ['/media/asha/Drive A/2025-03-14 Card A', '/media/asha/Drive B/2025-03-14 Card A'],
    manifest_failures: [],
    ...over,
  };
}

async function openWith(status: BackupStatus) {
  bridge.on('backup_status', status);
  return mount(<BackupScreen onBack={onBack} />);
}

const onBack = vi.fn();

describe('the form', () => {
  it('chooses a card, suggests a name, previews it and starts with one drive', async () => {
    await openWith(empty);
    expect(text()).toContain('Back up a card');
    expect(field('Folder name on each drive').placeholder).toBe(FOLDER_NAME_EXAMPLE);
    expect(button('Back up and check').disabled).toBe(true);

    answerFolders(bridge, ['/media/asha/EOS_DIGITAL', '/media/asha/Drive A']);
    bridge.on('backup_preview', { files: 1234567, bytes: 3 * 1024 * 1024 });
    await click(button('Choose the card'));
    expect(bridge.named('choose_folder')[0].args).toEqual({ purpose: 'backup_card' });
    expect(bridge.named('backup_preview')[0].args).toEqual({ source: '/media/asha/EOS_DIGITAL' });
    expect(field('Folder name on each drive').value).toBe(`${todayText()} EOS_DIGITAL`);
    expect(text(region('Card and drives'))).toContain('12,34,567 files · 3.0 MB');
    expect(button('Back up and check').disabled).toBe(true); // no drive yet

    await click(button('Choose a drive or folder'));
    expect(bridge.named('choose_folder')[1].args).toEqual({ purpose: 'backup_drive' });
    await type(field('Folder name on each drive'), '   ');
    bridge.on('backup_start', running());
    await click(button('Back up and check'));
    expect(bridge.named('backup_start')[0].args).toEqual({
      args: { source: '/media/asha/EOS_DIGITAL', drives: ['/media/asha/Drive A'], name: 'EOS_DIGITAL' },
    });
    expect(text()).toContain('Reading the card…');
    expect(document.querySelector('section')!.getAttribute('aria-busy')).toBe('true');
  });

  it('drops a removed second drive and keeps a typed name for a second card', async () => {
    await openWith(empty);
    answerFolders(bridge, ['/cards/one', '/d/first', '/d/second', '/cards/two']);
    bridge.on('backup_preview', { files: 2, bytes: 10 });
    await click(button('Choose the card'));
    await type(field('Folder name on each drive'), '  Wedding: Card A  ');
    await click(button('Choose a drive or folder'));
    await click(button('Choose a second drive'));
    expect(text(region('Card and drives'))).toContain('/d/second');
    await click(button('Remove'));
    expect(text(region('Card and drives'))).not.toContain('/d/second');
    await click(button('Choose the card'));
    expect(field('Folder name on each drive').value).toBe('  Wedding: Card A  ');
    bridge.on('backup_start', running());
    await click(button('Back up and check'));
    expect(bridge.named('backup_start')[0].args).toEqual({
      args: { source: '/cards/two', drives: ['/d/first'], name: 'Wedding: Card A' },
    });
  });

  it('warns about an empty card and keeps the start disabled', async () => {
    await openWith(empty);
    answerFolders(bridge, ['/cards/empty', '/d/first']);
    bridge.on('backup_preview', { files: 0, bytes: 0 });
    await click(button('Choose the card'));
    await click(button('Choose a drive or folder'));
    expect(text()).toContain('There are no files on this card.');
    expect(button('Back up and check').disabled).toBe(true);
  });

  it('shows a failed preview and a refused start as one alert, emptied by the next action', async () => {
    await openWith(empty);
    answerFolders(bridge, ['/cards/bad', null]);
    bridge.refuse('backup_preview', '/cards/bad is not a folder that can be read');
    await click(button('Choose the card'));
    expect(alerts()).toEqual(['/cards/bad is not a folder that can be read']);
    expect(button('Back up and check').disabled).toBe(true);
    await click(button('Choose a drive or folder')); // cancelled
    expect(alerts()).toEqual([]);
    expect(text(region('Card and drives'))).toContain('/cards/bad');
  });

  it('is busy while a dialog is open: choose buttons, Back and the name are disabled', async () => {
    await openWith(empty);
    await click(button('Choose the card'));
    expect(button('Choose the card').disabled).toBe(true);
    expect(button('Choose a second drive').disabled).toBe(true);
    expect(button('Back').disabled).toBe(true);
    expect(field('Folder name on each drive').disabled).toBe(true);
    expect(document.querySelector('section')!.getAttribute('aria-busy')).toBe('true');
    bridge.answer('choose_folder', null);
    await settle();
    expect(button('Back').disabled).toBe(false);
  });

  it('shows the stopped note or the job error after a backup ended', async () => {
    await openWith({ ...empty, stopped: true, progress: { done_files: 2, total_files: 5, done_bytes: 1, total_bytes: 9 } });
    const notice = document.querySelector('.notice')!;
    expect(text(notice)).toBe(
      'Stopped. Files copied before that are on the drive and checked. Start again to carry on; nothing is copied twice.',
    );
    expect(notice.getAttribute('role')).toBe('status');
    unmount();
    await openWith({ ...empty, error: 'there are no files on /cards/x' });
    expect(alerts()).toEqual(['there are no files on /cards/x']);
  });
});

describe('the screen as the user sees it', () => {
  it('cuts long card and drive paths in the middle, keeping the last folder, and keeps its buttons in the bar', async () => {
    const card = `/media/${'Ananya Krishna '.repeat(20).trim()}/EOS_DIGITAL`;
    const drive = `${card}/Backups`;
    await openWith(empty);
    answerFolders(bridge, [card, drive, '/d/second']);
    bridge.on('backup_preview', { files: 2, bytes: 10 });
    await click(button('Choose the card'));
    await click(button('Choose a drive or folder'));
    await click(button('Choose a second drive'));
    expect(middlePaths(region('Card and drives'))).toEqual([
      { whole: card, tail: '/EOS_DIGITAL' },
      { whole: drive, tail: '/Backups' },
      { whole: '/d/second', tail: '/second' },
    ]);
    expect(actionBar()).toEqual(['Back', 'Back up and check']);
  });

  it('brings a refused start into view with the focus; the start button loses it', async () => {
    await openWith(empty);
    answerFolders(bridge, ['/cards/one', '/cards/one/inside']);
    bridge.on('backup_preview', { files: 2, bytes: 10 });
    await click(button('Choose the card'));
    await click(button('Choose a drive or folder'));
    bridge.refuse('backup_start', '/cards/one/inside is on the card itself; choose another drive.');
    const start = button('Back up and check');
    start.focus();
    await click(start);
    const alert = document.querySelector('[role="alert"]')!;
    expect(text(alert)).toBe('/cards/one/inside is on the card itself; choose another drive.');
    expect(document.activeElement).toBe(alert);
  });

  it('moves the focus to the heading when the view changes under it: progress, report, form', async () => {
    await openWith(running());
    button('Stop').focus();
    await during(() => bridge.emit('backup-progress', { ...empty, report: report() }));
    expect(text(region('Result'))).toContain('Every file is backed up and checked');
    expect(document.activeElement).toBe(document.querySelector('h1'));
    button('Back up another card').focus();
    bridge.on('backup_clear', empty);
    await click(button('Back up another card'));
    expect(hasButton('Back up and check')).toBe(true);
    expect(document.activeElement).toBe(document.querySelector('h1'));
  });
});

describe('nothing untrue beside a refusal', () => {
  async function formFor(card: string, drive: string) {
    await openWith(empty);
    answerFolders(bridge, [card, drive]);
    bridge.on('backup_preview', { files: 5, bytes: 5 * 1024 * 1024 });
    await click(button('Choose the card'));
    await click(button('Choose a drive or folder'));
    expect(cardLines()).toEqual(['5 files · 5.0 MB']);
    bridge.hold('backup_preview');
  }
  const cardLines = () =>
    [...region('Card and drives').querySelectorAll('.backup-block')[0].querySelectorAll('p')].map((p) => text(p));

  it('a drive that cannot be written is said once, in words, and the form stays', async () => {
    const drive = '/media/asha/Locked drive';
    await formFor('/media/asha/EOS_DIGITAL', drive);
    const refusal = `${drive} cannot be written: it is read-only`;
    bridge.refuse('backup_start', refusal);
    await click(button('Back up and check'));
    const alert = document.querySelector('[role="alert"]')!;
    expect(alerts()).toEqual([refusal]);
    expect(document.activeElement).toBe(alert);
    expect(hasButton('Back up and check')).toBe(true);
    // The card is looked at again; it is as it was, so its line comes back.
    expect(cardLines()).toEqual([]);
    bridge.answer('backup_preview', { files: 5, bytes: 5 * 1024 * 1024 });
    await settle();
    expect(cardLines()).toEqual(['5 files · 5.0 MB']);
    expect(alerts()).toEqual([refusal]);
  });

  it.each([
    [
      'a card emptied since its preview: the line says it holds nothing',
      'there are no files on /cards/one',
      (): void => bridge.answer('backup_preview', { files: 0, bytes: 0 }),
      'There are no files on this card.',
    ],
    [
      'a card gone since its preview: the line says so',
      'could not read /cards/one: IO error for operation on /cards/one: No such file or directory (os error 2)',
      (): void => bridge.fail('backup_preview', '/cards/one is not a folder that can be read'),
      'This folder is gone or cannot be read.',
    ],
  ])('%s', async (_name, failure, look, line) => {
    await formFor('/cards/one', '/d/first');
    bridge.on('backup_start', running());
    await click(button('Back up and check'));
    await during(() => bridge.emit('backup-progress', { ...empty, error: failure }));
    expect(alerts()).toEqual([failure]);
    expect(cardLines()).toEqual([]);
    expect(bridge.waiting('backup_preview').args).toEqual({ source: '/cards/one' });
    look();
    await settle();
    expect(cardLines()).toEqual([line]);
    expect(alerts()).toEqual([failure]);
    expect(button('Back up and check').disabled).toBe(true);
  });

  it('a report of a backup that wrote nothing claims no checksum list and shows no folder', async () => {
    const reason = 'Could not create /media/ro/2025-03-14 Card A: Read-only file system (os error 30)';
    await openWith({
      ...empty,
      report: report({
        files: 5,
        copies: 1,
        verified: 0,
        destinations: ['/media/ro/2025-03-14 Card A'],
        failures: ['a', 'b', 'c', 'd', 'e'].map((f) => ({ file: `DCIM/${f}.CR3`, reason })),
      }),
    });
    const result = region('Result');
    expect(text(result)).not.toContain('tarvix-backup.sha256');
    expect(result.querySelector('.backup-destinations')).toBeNull();
    expect(text(result.querySelector('.backup-note')!)).toBe('Tarvix has not changed the card.');
    expect(text(result.querySelector('.dont-format')!)).toBe('Do not format the card.');
    expect(text(result)).toContain('0 of 5 files (5.0 GB) are on one drive.');
  });
});

describe('progress', () => {
  it('follows the events and stops without asking', async () => {
    await openWith(running());
    expect(text()).toContain('Reading the card…');
    await during(() =>
      bridge.emit('backup-progress', running({ progress: { done_files: 1500, total_files: 200000, done_bytes: 1023, total_bytes: 2048 } })),
    );
    expect(text(region('Progress'))).toContain('Copying and checking: 1,500 of 2,00,000 files, 1023 B of 2.0 KB');
    expect(document.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('49');
    expect(document.querySelector('[role="progressbar"]')!.getAttribute('aria-label')).toBe('Backing up');
    expect(text()).toContain('Leave the card and the drives connected.');

    await click(button('Stop'));
    expect(bridge.names()).toContain('backup_stop');
    expect(button('Stopping…').disabled).toBe(true);
    bridge.answer('backup_stop', running());
    await settle();
    expect(button('Stopping…').disabled).toBe(true);
    await during(() => bridge.emit('backup-progress', { ...empty, stopped: true }));
    expect(text()).toContain('Stopped. Files copied before that');
    expect(hasButton('Back up and check')).toBe(true);
  });

  it('keeps the bar at 0 for a card of empty files', async () => {
    await openWith(running({ progress: { done_files: 3, total_files: 5, done_bytes: 0, total_bytes: 0 } }));
    expect(document.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('0');
    expect(text()).toContain('3 of 5 files');
  });

  it('ends its subscription when it is left and ignores late answers', async () => {
    let open!: () => void;
    bridge.listenGate = new Promise<void>((resolve) => (open = resolve));
    bridge.on('backup_status', () => new Promise(() => {}));
    await mount(<BackupScreen onBack={onBack} />);
    unmount();
    open();
    await settle();
    expect(bridge.unlistened).toContain('backup-progress');
    expect(bridge.listeners('backup-progress')).toBe(0);
  });
});

describe('the report', () => {
  it('says all is good, with one or two drives', async () => {
    await openWith({ ...empty, report: report({ already_there: 1000 }) });
    const r = region('Result');
    expect(text(r)).toContain('Every file is backed up and checked');
    expect(text(r)).toContain(
      '12,34,567 of 12,34,567 files (5.0 GB) are on two drives. Every copy was read back and matches the card.',
    );
    expect(text(r)).toContain('1,000 were already there from an earlier backup and were checked again.');
    expect(text(r)).toContain(
      'Each folder holds a list of checksums, tarvix-backup.sha256, so the copy can be checked again later. Tarvix has not changed the card.',
    );
    expect(text(r)).not.toContain('Do not format the card.');
    expect(r.querySelector('.dont-format')).toBeNull();
    expect(r.querySelector('h2')!.classList.contains('heading-bad')).toBe(false);
    expect(r.querySelector('.warning-icon')).toBeNull();
    const paths = [...r.querySelectorAll('li .path')].map((e) => e.getAttribute('title'));
    expect(paths).toEqual(report().destinations);
    expect(document.querySelector('[aria-label="Not backed up"]')).toBeNull();
  });

  it('lists failures, says one file is or files are, and never to format the card', async () => {
    const one = report({ copies: 1, files: 3, verified: 2, failures: [{ file: 'DCIM/a\\b.CR3', reason: 'Could not open x' }] });
    await openWith({ ...empty, report: one });
    expect(text(region('Result'))).toContain('1 file is not backed up');
    expect(text(region('Result'))).toContain(
      '2 of 3 files (5.0 GB) are on one drive. Each of those copies was read back and matches the card. The rest are listed below.',
    );
    // The warning is drawn apart: the heading in the error box's colour with
    // its sign, the instruction not to format as a line of its own.
    const heading = region('Result').querySelector('h2')!;
    expect(heading.classList.contains('heading-bad')).toBe(true);
    expect(heading.querySelector('svg.warning-icon')!.getAttribute('aria-hidden')).toBe('true');
    expect(text(region('Result').querySelector('.backup-note')!)).toBe(
      'Each folder holds a list of checksums, tarvix-backup.sha256, so the copy can be checked again later. Tarvix has not changed the card.',
    );
    expect(text(region('Result').querySelector('.dont-format')!)).toBe('Do not format the card.');
    expect(text(region('Result'))).toContain('Tarvix has not changed the card.Do not format the card.');
    const failed = region('Not backed up');
    expect(failed.querySelector('h2')!.textContent).toBe('Not backed up');
    expect(failed.querySelector('strong')!.textContent).toBe('DCIM/a\\b.CR3');
    expect(text(failed)).toContain('Could not open x');
    unmount();
    await openWith({
      ...empty,
      report: report({ files: 4, verified: 2, failures: [{ file: 'a', reason: 'A' }, { file: 'b', reason: 'B' }] }),
    });
    expect(text(region('Result'))).toContain('2 files are not backed up');
  });

  it('cuts the destination paths in the middle, in the list and inside the reasons, keeping every word', async () => {
    const dest = `/media/${'Ananya Krishna '.repeat(20).trim()}/2025-03-14 Card A`;
    const reason = `A different file with this name is already in ${dest}/DCIM. It was left as it is.`;
    await openWith({
      ...empty,
      report: report({
        copies: 1,
        files: 2,
        verified: 1,
        destinations: [dest],
        failures: [{ file: 'DCIM/IMG_1.CR3', reason }],
      }),
    });
    const listed = region('Result').querySelector('.backup-destinations .path')!;
    expect(listed.classList.contains('path-middle')).toBe(true);
    expect(text(listed.querySelector('.path-tail')!)).toBe('/2025-03-14 Card A');
    expect(listed.getAttribute('title')).toBe(dest);
    const why = region('Not backed up').querySelector('.failure-reason')!;
    expect(why.textContent).toBe(reason);
    const cut = why.querySelector('.path-middle')!;
    expect(cut.getAttribute('title')).toBe(dest);
    expect(text(cut.querySelector('.path-tail')!)).toBe('/2025-03-14 Card A');
  });

  it('replaces the checksum note by one line per list that could not be written', async () => {
    await openWith({
      ...empty,
      report: report({
        manifest_failures: [
          { destination: '/media/a/W', reason: 'could not write to /media/a/W/tarvix-backup.sha256.tarvix-part: No space left on device (os error 28)' },
        ],
      }),
    });
    const r = text(region('Result'));
    expect(r).toContain(
      'The list of checksums could not be written to /media/a/W: could not write to /media/a/W/tarvix-backup.sha256.tarvix-part: No space left on device (os error 28).',
    );
    expect(r).not.toContain('Each folder holds a list of checksums');
    expect(r).toContain('Every file is backed up and checked');
    expect(r).toContain('Tarvix has not changed the card.');
  });

  it('clears into an empty form that keeps the drives', async () => {
    await openWith(empty);
    answerFolders(bridge, ['/cards/one', '/d/first']);
    bridge.on('backup_preview', { files: 2, bytes: 10 });
    await click(button('Choose the card'));
    await click(button('Choose a drive or folder'));
    await during(() => bridge.emit('backup-progress', { ...empty, report: report() }));
    bridge.on('backup_clear', empty);
    await click(button('Back up another card'));
    const form = text(region('Card and drives'));
    expect(form).not.toContain('/cards/one');
    expect(form).toContain('/d/first');
    expect(field('Folder name on each drive').value).toBe('');
  });

  it('keeps the report when clearing fails', async () => {
    await openWith({ ...empty, report: report() });
    bridge.refuse('backup_clear', 'task failed: gone');
    await click(button('Back up another card'));
    expect(alerts()).toEqual(['task failed: gone']);
    expect(text()).toContain('Every file is backed up and checked');
  });
});
