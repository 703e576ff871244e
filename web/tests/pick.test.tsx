import { describe, expect, it, vi } from 'vitest';
import { PickScreen, validChoice } from '../src/screens/Pick';
import type { FunctionRow } from '../src/lib/types/account';
import type { JobInfo } from '../src/lib/types/upload';
import {
  alerts,
  button,
  choose,
  click,
  dropdownOptions,
  field,
  hasButton,
  middlePaths,
  mount,
  settle,
  text,
  toggle,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();

function row(over: Partial<FunctionRow>): FunctionRow {
  return {
    wedding_id: 'w1',
    wedding_title: 'Sharma wedding',
    couple_names: 'Ria & Dev',
    wedding_status: 'active',
    function_id: 'f1',
    function_name: 'Haldi',
    date: '2025-03-05',
    start_time: '10:00:00',
    venue: null,
    position: 0,
    photo_count: 1500,
    ...over,
  };
}

const rows = [
  row({}),
  row({ function_id: 'f2', function_name: 'Sangeet', date: null, photo_count: 0 }),
  row({ wedding_id: 'w2', wedding_title: 'Iyer wedding', couple_names: '', function_id: 'f3', function_name: 'Muhurtham' }),
];

const lastJob: JobInfo = {
  folder: '/photos/old',
  wedding_id: 'w2',
  wedding_title: 'Iyer wedding',
  function_id: 'f3',
  function_name: 'Muhurtham',
  include_raw: true,
  watch_exports: false,
};

async function open(job: JobInfo | null = null) {
  const onStarted = vi.fn();
  await mount(<PickScreen lastJob={job} onStarted={onStarted} />);
  return { onStarted };
}

function options(label: string): string[] {
  return dropdownOptions(field(label)).map((o) => o.text);
}

function previewText(): string | null {
  const line = document.querySelector('.preview-line');
  return line ? text(line) : null;
}

function startButton(): HTMLButtonElement {
  return document.querySelector('.pick > .row button') as HTMLButtonElement;
}

describe('new upload: the list', () => {
  it('loads, then offers weddings and functions with their labels', async () => {
    await open();
    expect(text(document.querySelector('.card')!)).toBe('Loading weddings…');
    bridge.answer('list_functions', rows);
    await settle();
    expect(options('Wedding')).toEqual(['Sharma wedding — Ria & Dev', 'Iyer wedding']);
    expect(options('Function')).toEqual(['Haldi · 5 Mar 2025 · 1,500 photos', 'Sangeet']);
    expect(field('Function').value).toBe('f1');
  });

  it('a failure shows its text with Retry, which loads again', async () => {
    await open();
    bridge.fail('list_functions', 'list weddings: 500 Internal Server Error: oops');
    await settle();
    expect(alerts()).toEqual(['list weddings: 500 Internal Server Error: oops Retry']);
    expect(document.querySelector('.dropdown')).toBeNull();
    await click(button('Retry'));
    bridge.answer('list_functions', rows);
    await settle();
    expect(alerts()).toEqual([]);
    expect(options('Wedding')).toHaveLength(2);
  });

  it('an empty list says so', async () => {
    bridge.on('list_functions', []);
    await open();
    expect(text(document.querySelector('.card')!)).toBe('No functions assigned to you yet. Ask your company admin.');
  });

  it('keeps an earlier job when it is still listed, and previews its folder', async () => {
    bridge.on('list_functions', rows).on('preview_folder', { files: 2, bytes: 2048 });
    await open(lastJob);
    expect(field('Wedding').value).toBe('w2');
    expect(field('Function').value).toBe('f3');
    expect(bridge.named('preview_folder')[0].args).toStrictEqual({ folder: '/photos/old', includeRaw: true });
    expect(previewText()).toBe('2 photos · 2.0 KB (JPG, PNG, HEIC, WEBP + supported RAW, subfolders included)');
    expect(text(startButton())).toBe('Start uploading to Muhurtham');
  });

  it('falls back to the first wedding when the earlier one is gone', async () => {
    bridge.on('list_functions', rows.slice(0, 2)).on('preview_folder', { files: 2, bytes: 2048 });
    await open(lastJob);
    expect(field('Wedding').value).toBe('w1');
    expect(field('Function').value).toBe('f1');
  });

  it('changing the wedding picks its first function', async () => {
    bridge.on('list_functions', rows);
    await open();
    await choose(field('Wedding'), 'w2');
    expect(field('Function').value).toBe('f3');
    expect(options('Function')).toEqual(['Muhurtham · 5 Mar 2025 · 1,500 photos']);
  });
});

describe('new upload: folder and preview', () => {
  it.each([
    ['photos found', { files: 120000, bytes: 1536 }, false, false, '1,20,000 photos · 1.5 KB (JPG, PNG, HEIC, WEBP, subfolders included)', false, false],
    ['nothing without RAW', { files: 0, bytes: 0 }, false, false, 'No JPG/PNG/HEIC/WEBP files in this folder. Enable RAW to include camera originals.', true, true],
    ['nothing with RAW', { files: 0, bytes: 0 }, true, false, 'No supported photos in this folder.', true, true],
    ['an empty watched folder', { files: 0, bytes: 0 }, true, true, 'No supported photos yet. You can start watching now.', false, false],
  ])('%s', async (_name, answer, raw, watch, line, warn, disabled) => {
    bridge.on('list_functions', rows).on('choose_folder', '/photos/new').on('preview_folder', answer);
    await open();
    if (raw) await toggle(field('Include camera RAW files'));
    if (watch) await toggle(field('Watch a Lightroom Classic export folder'));
    await click(button('Choose…'));
    expect(previewText()).toBe(line);
    expect(document.querySelector('.preview-line')!.classList.contains('warn')).toBe(warn);
    expect(startButton().disabled).toBe(disabled);
  });

  it('previews again when RAW is ticked, and enables start', async () => {
    bridge
      .on('list_functions', rows)
      .on('choose_folder', '/raws')
      .on('preview_folder', (args: Record<string, unknown>) => ({ files: args.includeRaw ? 4 : 0, bytes: 4096 }));
    await open();
    await click(button('Choose…'));
    expect(startButton().disabled).toBe(true);
    await toggle(field('Include camera RAW files'));
    expect(bridge.named('preview_folder').map((c) => c.args.includeRaw)).toEqual([false, true]);
    expect(startButton().disabled).toBe(false);
  });

  it('never shows a late answer for an earlier folder', async () => {
    bridge.on('list_functions', rows);
    await open();
    bridge.on('choose_folder', '/first');
    await click(button('Choose…'));
    bridge.on('choose_folder', '/second');
    await click(button('Choose…'));
    expect(bridge.named('preview_folder').map((c) => c.args.folder)).toEqual(['/first', '/second']);
    bridge.answer('preview_folder', { files: 99, bytes: 1 });
    await settle();
    expect(previewText()).toBeNull();
    // The answer for the folder now chosen is shown.
    bridge.fail('preview_folder', 'second folder unreadable');
    await settle();
    expect(alerts()).toEqual(['second folder unreadable']);
  });

  it('drops the failure of a superseded preview', async () => {
    bridge.on('list_functions', rows);
    await open();
    bridge.on('choose_folder', '/first');
    await click(button('Choose…'));
    bridge.on('choose_folder', '/second');
    await click(button('Choose…'));
    bridge.fail('preview_folder', 'old failure');
    await settle();
    expect(alerts()).toEqual([]);
    bridge.answer('preview_folder', { files: 1, bytes: 10 });
    await settle();
    expect(previewText()).toBe('1 photos · 10 B (JPG, PNG, HEIC, WEBP, subfolders included)');
  });

  it('a failed preview shows its error and keeps start disabled; a cancelled dialog changes nothing', async () => {
    bridge
      .on('list_functions', rows)
      .on('choose_folder', '/huge')
      .refuse('preview_folder', 'Folder has more than 25,000 photos; choose a smaller folder.');
    await open();
    await click(button('Choose…'));
    expect(alerts()).toEqual(['Folder has more than 25,000 photos; choose a smaller folder.']);
    expect(startButton().disabled).toBe(true);
    bridge.on('choose_folder', null);
    await click(button('Choose…'));
    expect(text(document.querySelector('.folder')!)).toBe('/huge');
    expect(bridge.named('preview_folder')).toHaveLength(1);
  });

  it('a wedding without functions leaves the function empty', () => {
    const groups = [{ id: 'w1', title: 'T', couple: '', status: 'active', rows: [] }];
    expect(validChoice(groups, 'w1', 'f1')).toEqual(['w1', '']);
    expect(validChoice(groups, 'gone', '')).toEqual(['w1', '']);
    expect(validChoice([], 'w1', 'f1')).toEqual(['w1', 'f1']);
  });
});

describe('new upload: start', () => {
  async function ready(watch: boolean) {
    bridge.on('list_functions', rows).on('choose_folder', '/photos/haldi').on('preview_folder', { files: 3, bytes: 30 });
    const handlers = await open();
    await toggle(field('Include camera RAW files'));
    if (watch) await toggle(field('Watch a Lightroom Classic export folder'));
    await click(button('Choose…'));
    return handlers;
  }

  it('sends the record without `watch_exports` when not watching', async () => {
    const { onStarted } = await ready(false);
    await click(startButton());
    expect(bridge.waiting('start').args).toStrictEqual({
      args: {
        folder: '/photos/haldi',
        wedding_id: 'w1',
        wedding_title: 'Sharma wedding',
        function_id: 'f1',
        function_name: 'Haldi',
        include_raw: true,
      },
    });
    expect(startButton().disabled).toBe(true);
    expect(field('Include camera RAW files').disabled).toBe(true);
    bridge.answer('start', { enqueued: 3, already_known: 0 });
    await settle();
    expect(onStarted).toHaveBeenCalledOnce();
  });

  it('a watched folder never takes RAW files, whatever the hidden box says', async () => {
    await ready(true);
    expect(text(startButton())).toBe('Start watching for Haldi');
    await click(startButton());
    const args = bridge.named('start')[0].args.args as Record<string, unknown>;
    expect(args.include_raw).toBe(false);
    expect(args.watch_exports).toBe(true);
  });

  it('shows a refusal unchanged and stays', async () => {
    const { onStarted } = await ready(false);
    bridge.refuse('start', 'End camera pairing before starting a normal upload.');
    await click(startButton());
    expect(alerts()).toEqual(['End camera pairing before starting a normal upload.']);
    expect(onStarted).not.toHaveBeenCalled();
    expect(startButton().disabled).toBe(false);
  });

  it('while the start reads its folder, says so, the folder cut in the middle, until the start answers', async () => {
    const long =
      '/mnt/studio-share/Clients 2025/Grand Destination Wedding of Aanya and Siddharth/Exports for the client album final selection/Card 07 Sangeet';
    bridge.on('list_functions', rows).on('choose_folder', long).on('preview_folder', { files: 9, bytes: 90 });
    await open();
    await click(button('Choose…'));
    await click(startButton());
    expect(bridge.named('start')).toHaveLength(1);
    expect(startButton().disabled).toBe(true);
    expect(text(startButton())).toBe(`Reading ${long}\u2026`);
    expect(text(startButton().querySelector('[role="status"]')!)).toBe(`Reading ${long}\u2026`);
    // The last component is kept whole; the start gives way first.
    expect(middlePaths(startButton())).toEqual([{ whole: long, tail: '/Card 07 Sangeet' }]);
    // Another folder chosen meanwhile is not the one being read.
    bridge.on('choose_folder', '/photos/other');
    await click(button('Choose…'));
    expect(text(startButton())).toBe(`Reading ${long}\u2026`);
    bridge.fail('start', 'End camera pairing before starting a normal upload.');
    await settle();
    expect(text(startButton())).toBe('Start uploading to Haldi');
    expect(startButton().querySelector('.path')).toBeNull();
  });

  it('reads "Start" with no function chosen', async () => {
    bridge.on('list_functions', []);
    await open();
    expect(text(startButton())).toBe('Start');
    expect(startButton().disabled).toBe(true);
  });
});

describe('new upload: nothing stale beside a refusal', () => {
  async function previewed(folder = '/photos/haldi') {
    bridge.on('list_functions', rows).on('choose_folder', folder).on('preview_folder', { files: 3, bytes: 59 * 1024 });
    const handlers = await open();
    await click(button('Choose…'));
    expect(previewText()).toBe('3 photos · 59 KB (JPG, PNG, HEIC, WEBP, subfolders included)');
    // From here each look waits for the test's answer.
    bridge.hold('preview_folder');
    return handlers;
  }

  it.each([
    [
      'an emptied folder: the line says what it holds now',
      'No supported photos found for the chosen format option in /photos/haldi',
      (): void => bridge.answer('preview_folder', { files: 0, bytes: 0 }),
      'No JPG/PNG/HEIC/WEBP files in this folder. Enable RAW to include camera originals.',
    ],
    [
      'a folder gone: the line says so',
      '/photos/haldi is not a folder',
      (): void => bridge.fail('preview_folder', 'No such file or directory (os error 2)'),
      'This folder is gone or cannot be read.',
    ],
  ])('%s', async (_name, refusal, look, line) => {
    await previewed();
    bridge.refuse('start', refusal);
    await click(startButton());
    // The line from before the start is gone with the refusal...
    expect(alerts()).toEqual([refusal]);
    expect(previewText()).toBeNull();
    expect(bridge.waiting('preview_folder').args).toStrictEqual({ folder: '/photos/haldi', includeRaw: false });
    // ...and the folder as it is now takes its place, the refusal staying the one alert.
    look();
    await settle();
    expect(previewText()).toBe(line);
    expect(document.querySelector('.preview-line')!.classList.contains('warn')).toBe(true);
    expect(alerts()).toEqual([refusal]);
    expect(startButton().disabled).toBe(true);
  });

  it('a folder that came back is looked at again when it is chosen again', async () => {
    await previewed();
    bridge.refuse('start', '/photos/haldi is not a folder');
    await click(startButton());
    bridge.fail('preview_folder', 'gone');
    await settle();
    expect(previewText()).toBe('This folder is gone or cannot be read.');
    await click(button('Choose…'));
    expect(previewText()).toBeNull();
    bridge.answer('preview_folder', { files: 2, bytes: 20 });
    await settle();
    expect(previewText()).toBe('2 photos · 20 B (JPG, PNG, HEIC, WEBP, subfolders included)');
    expect(startButton().disabled).toBe(false);
  });

  it('a refusal of a folder no longer chosen leaves the line of the folder now chosen', async () => {
    await previewed();
    await click(startButton());
    bridge.on('choose_folder', '/photos/other');
    await click(button('Choose…'));
    bridge.answer('preview_folder', { files: 5, bytes: 50 });
    await settle();
    bridge.fail('start', 'No supported photos found for the chosen format option in /photos/haldi');
    await settle();
    expect(alerts()).toEqual(['No supported photos found for the chosen format option in /photos/haldi']);
    expect(previewText()).toBe('5 photos · 50 B (JPG, PNG, HEIC, WEBP, subfolders included)');
    expect(bridge.named('preview_folder')).toHaveLength(2);
  });
});

describe('new upload: a start that waits can be given up', () => {
  const givenUp =
    'The start was given up while /Volumes/CARD was being read; this upload was not started.';

  async function waitingOnTheCard() {
    bridge
      .on('list_functions', rows)
      .on('choose_folder', '/Volumes/CARD')
      .on('preview_folder', (args: Record<string, unknown>) => ({ files: args.folder === '/Volumes/CARD' ? 12 : 4, bytes: 40 }));
    const handlers = await open();
    await click(button('Choose…'));
    await click(startButton());
    expect(text(startButton())).toBe('Reading /Volumes/CARD\u2026');
    return handlers;
  }

  it('offers to stop waiting only while a start reads its folder', async () => {
    bridge.on('list_functions', rows).on('choose_folder', '/Volumes/CARD').on('preview_folder', { files: 12, bytes: 40 });
    await open();
    await click(button('Choose…'));
    expect(hasButton('Stop waiting')).toBe(false);
    await click(startButton());
    expect(hasButton('Stop waiting')).toBe(true);
    bridge.answer('start', { enqueued: 12, already_known: 0 });
    await settle();
    expect(hasButton('Stop waiting')).toBe(false);
  });

  it('the start of the folder now shown goes on; the old one is never followed', async () => {
    const { onStarted } = await waitingOnTheCard();
    await click(button('Stop waiting'));
    // Until the native side has recorded the give-up, no other start is sent.
    expect(bridge.named('give_up_start')[0].args).toStrictEqual({});
    expect(startButton().disabled).toBe(true);
    expect(button('Stop waiting').disabled).toBe(true);
    bridge.answer('give_up_start', null);
    await settle();
    expect(hasButton('Stop waiting')).toBe(false);
    expect(text(startButton())).toBe('Start uploading to Haldi');
    // Another folder, previewed and started.
    bridge.on('choose_folder', '/photos/sangeet');
    await click(button('Choose…'));
    expect(previewText()).toBe('4 photos · 40 B (JPG, PNG, HEIC, WEBP, subfolders included)');
    expect(startButton().disabled).toBe(false);
    await click(startButton());
    const starts = bridge.named('start').map((c) => (c.args.args as Record<string, unknown>).folder);
    expect(starts).toEqual(['/Volumes/CARD', '/photos/sangeet']);
    // The card answers: the old start's refusal is no news for the user.
    bridge.fail('start', givenUp);
    await settle();
    expect(alerts()).toEqual([]);
    expect(text(startButton())).toBe('Reading /photos/sangeet\u2026');
    expect(onStarted).not.toHaveBeenCalled();
    bridge.answer('start', { enqueued: 4, already_known: 0 });
    await settle();
    expect(onStarted).toHaveBeenCalledOnce();
  });

  it('a start that began its upload before the give-up is followed when nothing came after it', async () => {
    const { onStarted } = await waitingOnTheCard();
    await click(button('Stop waiting'));
    bridge.answer('give_up_start', null);
    await settle();
    bridge.answer('start', { enqueued: 12, already_known: 0 });
    await settle();
    expect(onStarted).toHaveBeenCalledOnce();
  });

  it('the old start refused before the give-up has answered says nothing either', async () => {
    await waitingOnTheCard();
    await click(button('Stop waiting'));
    bridge.fail('start', givenUp);
    await settle();
    bridge.answer('give_up_start', null);
    await settle();
    expect(alerts()).toEqual([]);
    expect(text(startButton())).toBe('Start uploading to Haldi');
    expect(startButton().disabled).toBe(false);
  });

  it('a give-up that fails after the start was refused meanwhile shows that refusal', async () => {
    await waitingOnTheCard();
    await click(button('Stop waiting'));
    bridge.fail('start', '/Volumes/CARD is not a folder');
    await settle();
    bridge.fail('give_up_start', 'task failed: the pool is gone');
    await settle();
    expect(alerts()).toEqual(['/Volumes/CARD is not a folder']);
    expect(hasButton('Stop waiting')).toBe(false);
    // The card is looked at again, as after any refusal.
    expect(bridge.named('preview_folder').map((c) => c.args.folder)).toEqual(['/Volumes/CARD', '/Volumes/CARD']);
  });

  it('a give-up that fails says so, and the start goes on waiting', async () => {
    const { onStarted } = await waitingOnTheCard();
    bridge.refuse('give_up_start', 'task failed: the pool is gone');
    await click(button('Stop waiting'));
    expect(alerts()).toEqual(['task failed: the pool is gone']);
    expect(text(startButton())).toBe('Reading /Volumes/CARD\u2026');
    expect(button('Stop waiting').disabled).toBe(false);
    bridge.answer('start', { enqueued: 12, already_known: 0 });
    await settle();
    expect(onStarted).toHaveBeenCalledOnce();
  });
});
