import { describe, expect, it, vi } from 'vitest';
import { FootageScreen, NO_WEDDING, TOOLS_NOT_IN_FOLDER } from '../src/screens/Footage';
import type { FunctionRow } from '../src/lib/types/account';
import type { FootageOutcome, FootageStatus } from '../src/lib/types/footage';
import { WINGET_COMMAND } from '../src/screens/tools';
import {
  alerts,
  button,
  choose,
  click,
  dropdownOptions,
  field,
  hasButton,
  mount,
  parts,
  settle,
  text,
  type,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();

const idle: FootageStatus = {
  running: false,
  progress: null,
  outcome: null,
  stopped: false,
  error: null,
  undated: [],
  same_day_without_times: [],
};

function row(over: Partial<FunctionRow>): FunctionRow {
  return {
    wedding_id: 'w1',
    wedding_title: 'Sharma wedding',
    couple_names: 'Ria & Dev',
    wedding_status: 'active',
    function_id: 'f1',
    function_name: 'Haldi',
    date: '2025-03-05',
    start_time: '18:30:00',
    venue: null,
    position: 0,
    photo_count: 0,
    ...over,
  };
}

const rows = [
  row({}),
  row({ function_id: 'f2', function_name: 'Sangeet', date: null, start_time: null }),
  row({ wedding_id: 'w2', wedding_title: 'Iyer wedding', couple_names: '', function_id: 'f3', function_name: 'Muhurtham', start_time: null }),
];

const preview = { files: 12, bytes: 3 * 1048576, cameras: [{ name: 'Cam A', files: 8 }, { name: 'Drone', files: 4 }] };

function answersAtOpen(found = true) {
  bridge.on('footage_status', idle).on('footage_tools', { found }).on('list_functions', rows);
}

async function open(signedIn = true) {
  const onBack = vi.fn();
  await mount(<FootageScreen signedIn={signedIn} onBack={onBack} />);
  return onBack;
}

async function readyForm() {
  answersAtOpen();
  bridge
    .on('choose_folder', (args: Record<string, unknown>) =>
      args.purpose === 'footage_source' ? '/footage/Ria & Dev' : '/projects',
    )
    .on('footage_preview', preview);
  const onBack = await open();
  await click(button('Choose footage folder'));
  await click(button('Choose where to save'));
  return onBack;
}

const startButton = () => button(/^(Sort and sync|Starting…)$/);

describe('sort video: opening', () => {
  it('asks for the status, the tools (no folder) and, signed in, the weddings', async () => {
    answersAtOpen();
    await open();
    expect(text(document.querySelector('h1')!)).toBe('Sort video footage');
    expect(bridge.named('footage_status')).toHaveLength(1);
    expect(bridge.named('footage_tools')[0].args).toStrictEqual({ folder: null });
    expect(bridge.named('list_functions')).toHaveLength(1);
    expect(bridge.listenCalls).toEqual(['footage-progress']);
    expect(dropdownOptions(field('Wedding')).map((o) => o.text)).toEqual([NO_WEDDING, 'Ria & Dev', 'Iyer wedding']);
    expect(document.querySelector('[aria-label="FFmpeg"]')).toBeNull();
    expect(startButton().disabled).toBe(true);
  });

  it('signed out: no list, the note, and no weddings asked for', async () => {
    answersAtOpen();
    await open(false);
    expect(bridge.named('list_functions')).toHaveLength(0);
    expect(document.querySelector('.dropdown')).toBeNull();
    expect(text()).toContain('Sign in to sort by a wedding’s functions. Without that, clips are grouped by time.');
  });

  it('weddings that cannot be loaded leave a note, not an alert', async () => {
    answersAtOpen();
    bridge.refuse('list_functions', 'network error: offline');
    await open();
    expect(alerts()).toEqual([]);
    expect(text()).toContain('Your weddings could not be loaded (network error: offline). You can still group clips by time.');
  });

  it('missing tools show the install card; a tools folder without them says so', async () => {
    answersAtOpen(false);
    await open();
    const card = document.querySelector('[aria-label="FFmpeg"]')!;
    expect(text(card.querySelector('h2')!)).toBe('FFmpeg is needed first');
    expect([...card.querySelectorAll('li')].map((li) => text(li))).toEqual([
      'Linux, in Terminal: sudo apt install ffmpeg',
      'Mac, in Terminal: brew install ffmpeg',
      `Windows, in Terminal: ${WINGET_COMMAND}`,
    ]);
    expect([...card.querySelectorAll('code')].map((c) => text(c))).toEqual([
      'sudo apt install ffmpeg',
      'brew install ffmpeg',
      WINGET_COMMAND,
    ]);
    expect(WINGET_COMMAND).toMatch(/^winget install [A-Za-z]+\.FFmpeg$/);
    bridge.on('choose_folder', '/opt/tools');
    await click(button('I have it: choose its folder'));
    expect(bridge.named('choose_folder')[0].args).toStrictEqual({ purpose: 'footage_tools' });
    expect(bridge.named('footage_tools')[1].args).toStrictEqual({ folder: '/opt/tools' });
    expect(alerts()).toEqual([TOOLS_NOT_IN_FOLDER]);
    bridge.on('footage_tools', { found: true });
    await click(button('Check again'));
    expect(bridge.named('footage_tools')[2].args).toStrictEqual({ folder: '/opt/tools' });
    expect(document.querySelector('[aria-label="FFmpeg"]')).toBeNull();
    expect(alerts()).toEqual([]);
  });

  it('a failed tools search counts as missing and shows nothing else', async () => {
    answersAtOpen();
    bridge.refuse('footage_tools', 'task failed: boom');
    await open();
    expect(document.querySelector('[aria-label="FFmpeg"]')).not.toBeNull();
    expect(alerts()).toEqual([]);
  });
});

describe('sort video: the form', () => {
  it('previews the footage, suggests the folder name, and starts with the record of five keys', async () => {
    await readyForm();
    expect(bridge.named('choose_folder').map((c) => c.args.purpose)).toEqual(['footage_source', 'footage_destination']);
    expect(bridge.named('footage_preview')[0].args).toStrictEqual({ folder: '/footage/Ria & Dev' });
    expect(text(document.querySelector('[aria-label="Folders"] [role="status"]')!)).toBe(
      '12 clips · 3.0 MB · Cam A 8, Drone 4',
    );
    expect(field('Project name').value).toBe('Ria & Dev');
    expect(startButton().disabled).toBe(false);
    await click(startButton());
    expect(bridge.waiting('footage_start').args).toStrictEqual({
      args: { folder: '/footage/Ria & Dev', destination: '/projects', title: 'Ria & Dev', days: [], tools_folder: null },
    });
    expect(text(startButton())).toBe('Starting…');
    bridge.answer('footage_start', { ...idle, running: true });
    await settle();
    expect(text(document.querySelector('[aria-label="Progress"] [role="status"]')!)).toBe('Looking through the folder…');
  });

  it('a wedding gives the days, its dated functions and the undated warning; its title is suggested', async () => {
    await readyForm();
    await choose(field('Wedding'), 'w1');
    expect(field('Project name').value).toBe('Ria & Dev');
    expect(text()).toContain('Haldi 5 Mar 2025, 18:30');
    expect(text()).toContain('No date in Tarvix for: Sangeet. Clips can’t be sorted into it.');
    await choose(field('Wedding'), 'w2');
    expect(field('Project name').value).toBe('Iyer wedding');
    expect(text()).toContain('Muhurtham 5 Mar 2025');
    await click(startButton());
    const args = bridge.named('footage_start')[0].args.args as Record<string, unknown>;
    expect(args.days).toEqual([{ name: 'Muhurtham', date: '2025-03-05', start_time: null }]);
  });

  it('a wedding without dated functions says so, and still sends its rows', async () => {
    answersAtOpen();
    bridge.on('list_functions', [row({ date: null }), row({ function_id: 'f2', function_name: 'Sangeet', date: null })]);
    await open();
    await choose(field('Wedding'), 'w1');
    expect(text()).toContain('This wedding has no dated functions yet.');
    expect(text()).toContain('No date in Tarvix for: Haldi, Sangeet. Clips can’t be sorted into them.');
  });

  it('once the name is typed no choice changes it; cleared, the start sends the folder name', async () => {
    await readyForm();
    await type(field('Project name'), 'Mine');
    await choose(field('Wedding'), 'w2');
    expect(field('Project name').value).toBe('Mine');
    await type(field('Project name'), '  ');
    await choose(field('Wedding'), 'w1');
    expect(field('Project name').value).toBe('  ');
    await choose(field('Wedding'), '');
    await click(startButton());
    expect((bridge.named('footage_start')[0].args.args as Record<string, unknown>).title).toBe('Ria & Dev');
  });

  it('a folder without media warns and keeps the start disabled; a refusal shows unchanged', async () => {
    answersAtOpen();
    bridge.on('choose_folder', '/empty').on('footage_preview', { files: 0, bytes: 0, cameras: [] });
    await open();
    await click(button('Choose footage folder'));
    expect(text()).toContain('No video or sound files were found in this folder.');
    expect(startButton().disabled).toBe(true);
    bridge.refuse('footage_preview', 'Choose the folder that holds the wedding\'s footage.');
    await click(button('Choose footage folder'));
    expect(alerts()).toEqual(["Choose the folder that holds the wedding's footage."]);
  });

  it('shows the stopped note and a failed run\'s error', async () => {
    answersAtOpen();
    bridge.on('footage_status', { ...idle, stopped: true });
    await open();
    expect(text(document.querySelector('.notice[role="status"]')!)).toBe('Stopped. Nothing was written.');
    bridge.emit('footage-progress', { ...idle, error: 'write project: disk full' });
    await settle();
    expect(alerts()).toEqual(['write project: disk full']);
  });
});

describe('sort video: nothing stale beside a refusal', () => {
  const footageLine = () => {
    const block = document.querySelector('[aria-label="Folders"] .block')!;
    return [...block.querySelectorAll('p.small:not(.muted)')].map((p) => text(p));
  };

  // Each case: how the start ends (refused, or a run that fails), what the
  // new look at the folder finds, and the line that then stands.
  it.each([
    [
      'a footage folder gone: the line says so',
      { refused: "Choose the folder that holds the wedding's footage." },
      (): void => bridge.fail('footage_preview', '/footage/Ria & Dev is not a folder that can be read'),
      'This folder is gone or cannot be read.',
    ],
    [
      'a run that failed on an emptied folder: the line says it is empty',
      { runError: 'no readable video or audio under /footage/Ria & Dev' },
      (): void => bridge.answer('footage_preview', { files: 0, bytes: 0, cameras: [] }),
      'No video or sound files were found in this folder.',
    ],
  ])('%s', async (_name, end: { refused?: string; runError?: string }, look, line) => {
    await readyForm();
    expect(footageLine()).toEqual(['12 clips · 3.0 MB · Cam A 8, Drone 4']);
    bridge.hold('footage_preview');
    if (end.refused) bridge.refuse('footage_start', end.refused);
    else bridge.on('footage_start', { ...idle, running: true });
    await click(startButton());
    if (end.runError) {
      bridge.emit('footage-progress', { ...idle, error: end.runError });
      await settle();
    }
    const said = [end.refused ?? end.runError];
    // The line from before goes with the refusal, and the folder is looked at again.
    expect(alerts()).toEqual(said);
    expect(footageLine()).toEqual([]);
    expect(bridge.waiting('footage_preview').args).toStrictEqual({ folder: '/footage/Ria & Dev' });
    look();
    await settle();
    expect(footageLine()).toEqual([line]);
    expect(alerts()).toEqual(said);
    expect(startButton().disabled).toBe(true);
  });

  it('a refusal that is not about the folder brings the same line back', async () => {
    await readyForm();
    bridge.hold('footage_preview').refuse('footage_start', 'FFmpeg was not found on this computer.');
    await click(startButton());
    expect(footageLine()).toEqual([]);
    bridge.answer('footage_preview', preview);
    await settle();
    expect(footageLine()).toEqual(['12 clips · 3.0 MB · Cam A 8, Drone 4']);
    expect(alerts()).toEqual(['FFmpeg was not found on this computer.']);
    expect(startButton().disabled).toBe(false);
  });
});

const outcome: FootageOutcome = {
  project: '/projects/Ria & Dev.xml',
  summary: {
    clips: 1234,
    hours: 2.25,
    set_aside: 2,
    syncs_to_check: 1,
    functions: [
      { name: 'Haldi', moments: 1, clips: 10, hours: 0.5 },
      { name: 'Unsorted', moments: 2, clips: 3, hours: 0.004 },
    ],
  },
  moments: [
    { function: 'Haldi', number: 1, seconds: 10, clips: [{ name: 'A001.mp4', camera: 'Cam A', seconds: 5, placed: 'sound' }] },
    {
      function: 'Unsorted',
      number: 2,
      seconds: 10,
      clips: [
        { name: 'B001.mp4', camera: 'Cam B', seconds: 5, placed: 'clock_uncertain' },
        { name: 'B002.mp4', camera: 'Cam B', seconds: 5, placed: 'clock_uncertain' },
        { name: 'D001.mp4', camera: 'Drone', seconds: 5, placed: 'clock_only' },
      ],
    },
  ],
  set_aside: ['x.mp4', 'y.mp4'],
  unreadable: ['bad.mov'],
};

describe('sort video: progress and result', () => {
  it('follows the run, stops it without asking', async () => {
    answersAtOpen();
    bridge.on('footage_status', { ...idle, running: true, progress: { stage: 'listening', done: 2, total: 4 } });
    const onBack = await open();
    expect(document.querySelector('section')!.getAttribute('aria-busy')).toBe('true');
    expect(text(document.querySelector('[role="status"]')!)).toBe('Listening, to line the cameras up: 3 of 4');
    expect(document.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('57');
    expect(document.querySelector('[role="progressbar"]')!.getAttribute('aria-label')).toBe('Sorting footage');
    await click(button('Stop'));
    expect(button('Stopping…').disabled).toBe(true);
    expect(button('Stopping…').classList.contains('btn-danger')).toBe(true);
    bridge.answer('footage_stop', { ...idle, running: true, progress: { stage: 'writing', done: 0, total: 0 } });
    await settle();
    expect(document.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('99');
    await click(button('Back'));
    expect(onBack).toHaveBeenCalled();
    bridge.emit('footage-progress', { ...idle, stopped: true });
    await settle();
  });

  it('a stop leaves the error as it is, and Stop is back once the stop has answered', async () => {
    answersAtOpen();
    bridge.on('footage_status', { ...idle, running: true, progress: { stage: 'listening', done: 2, total: 4 } });
    await open();
    await click(button('Stop'));
    bridge.fail('footage_stop', 'stop: the run is busy');
    await settle();
    expect(alerts()).toEqual(['stop: the run is busy']);
    await click(button('Stop'));
    expect(button('Stopping…').disabled).toBe(true);
    expect(alerts()).toEqual(['stop: the run is busy']);
    bridge.answer('footage_stop', { ...idle, running: true, progress: { stage: 'writing', done: 0, total: 0 } });
    await settle();
    expect(button('Stop').disabled).toBe(false);
    expect(alerts()).toEqual(['stop: the run is busy']);
  });

  it('shows the outcome: summary, functions, the unsorted warning, gaps, syncs to check, what was left out', async () => {
    answersAtOpen();
    bridge.on('footage_status', { ...idle, outcome, undated: ['Mehendi'], same_day_without_times: ['Sangeet'] });
    await open();
    const result = document.querySelector('[aria-label="Result"]')!;
    expect(text(result.querySelector('h2')!)).toBe('Project saved');
    expect((result.querySelector('.project-path') as HTMLElement).title).toBe('/projects/Ria & Dev.xml');
    expect(text(result.querySelector('[role="status"]')!)).toBe('1,234 clips · 2.3 h · 2 moments');
    expect([...result.querySelectorAll('.functions li')].map((l) => text(l))).toEqual([
      'Haldi · 10 clips · 1 moment · 30 min',
      'Not sorted into a function · 3 clips · 2 moments · 1 min',
    ]);
    expect(text(document.querySelector('.unsorted-warning')!)).toBe(
      '3 clips did not fall on any function’s day. If that looks wrong, check the date, time and time zone set on that camera, and the function dates in Tarvix.',
    );
    expect(parts(document.querySelector('[aria-label="Schedule gaps"]')!)).toBe(
      'No date in Tarvix, so nothing was sorted into: Mehendi. These share a day with another function and have no start time in Tarvix, so their clips may sit under the other one: Sangeet.',
    );
    const check = document.querySelector('[aria-label="To check"]')!;
    expect(text(check.querySelector('h2')!)).toBe('Check 1 sync by eye');
    expect([...check.querySelectorAll('.moments li')].map((l) => parts(l))).toEqual([
      'Not sorted · moment 2 B001.mp4 · B002.mp4',
    ]);
    const left = [...document.querySelectorAll('[aria-label="Left out"] details')];
    expect(left.map((d) => text(d.querySelector('summary')!))).toEqual([
      '2 set aside as accidental recordings (under two seconds)',
      '1 could not be read and are not in the project',
    ]);
    expect(left.every((d) => !(d as HTMLDetailsElement).open)).toBe(true);
  });

  it('no warning when every clip is unsorted; no syncs to check says so', async () => {
    answersAtOpen();
    const only = {
      ...outcome,
      summary: { ...outcome.summary, syncs_to_check: 0, functions: [outcome.summary.functions[1]] },
      moments: [outcome.moments[0]],
      set_aside: [],
      unreadable: [],
    };
    bridge.on('footage_status', { ...idle, outcome: only });
    await open();
    expect(document.querySelector('.unsorted-warning')).toBeNull();
    expect(text(document.querySelector('[aria-label="To check"] h2')!)).toBe('No syncs to check');
    expect(document.querySelector('[aria-label="Left out"]')).toBeNull();
    expect(document.querySelector('[aria-label="Schedule gaps"]')).toBeNull();
  });

  it('"Sort another wedding" clears the outcome and the footage, keeping destination and name; reveal failures show', async () => {
    await readyForm();
    await type(field('Project name'), 'Keep me');
    bridge.emit('footage-progress', { ...idle, outcome });
    await settle();
    bridge.refuse('footage_reveal', 'There is no finished project to show.');
    await click(button('Show in folder'));
    expect(alerts()).toEqual(['There is no finished project to show.']);
    // Drawn at the foot of the result, it is brought to the user with the focus.
    expect(document.activeElement).toBe(document.querySelector('[role="alert"]'));
    // The same failure again, after the user moved on: brought back to them.
    button('Sort another wedding').focus();
    await click(button('Show in folder'));
    expect(alerts()).toEqual(['There is no finished project to show.']);
    expect(document.activeElement).toBe(document.querySelector('[role="alert"]'));
    bridge.on('footage_clear', idle);
    await click(button('Sort another wedding'));
    expect(alerts()).toEqual([]);
    expect(hasButton('Sort and sync')).toBe(true);
    expect(document.querySelector('.folder')).toBeNull();
    expect(text(document.querySelector('.destination')!)).toBe('/projects');
    expect(field('Project name').value).toBe('Keep me');
  });
});
