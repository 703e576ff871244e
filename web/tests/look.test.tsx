import { describe, expect, it, vi } from 'vitest';
import { LookScreen, lookLine, lookPercent } from '../src/screens/Look';
import { TOOLS_NOT_IN_FOLDER, WINGET_COMMAND } from '../src/screens/tools';
import type { LookStatus } from '../src/lib/types/look';
import { alerts, button, click, during, hasButton, mount, parts, settle, text, useFakeBridge } from './harness';

const bridge = useFakeBridge();

const idle: LookStatus = { running: false, progress: null, outcome: null, stopped: false, error: null };
const cube = { path: '/looks/Warm Film.cube', cube: { size: 33, title: 'Warm film' } };
const stills = { clip: 'Cam A/A001.mp4', plain: 'data:image/jpeg;base64,AAAA', graded: 'data:image/jpeg;base64,BBBB' };

function answersAtOpen(found = true) {
  bridge.on('look_status', idle).on('footage_tools', { found });
}

async function open() {
  const onBack = vi.fn();
  await mount(<LookScreen onBack={onBack} />);
  return onBack;
}

async function chosen(withDestination: boolean) {
  answersAtOpen();
  bridge
    .on('choose_folder', (a: Record<string, unknown>) => (a.purpose === 'look_source' ? '/clips' : '/graded'))
    .on('look_preview', { clips: 3, bytes: 2048 })
    .on('look_choose', cube)
    .on('look_stills', stills);
  await open();
  await click(button('Choose the folder of clips'));
  await click(button('Choose a .cube file'));
  if (withDestination) await click(button('Choose where to save them'));
}

const slider = () => document.querySelector('input[type="range"]') as HTMLInputElement;
async function slide(to: number) {
  await during(() => {
    slider().value = String(to);
    slider().dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('video look: numbers and lines', () => {
  it.each<[string, Parameters<typeof lookPercent>[0], number]>([
    ['none', null, 0],
    ['no clips', { done: 0, clips: 0, name: '', seconds: 0, seconds_total: 0 }, 0],
    ['2 of 4 and half the third', { done: 2, clips: 4, name: 'c', seconds: 5, seconds_total: 10 }, 62],
    ['not probed yet', { done: 1, clips: 4, name: 'c', seconds: 3, seconds_total: 0 }, 25],
    ['never above 100', { done: 4, clips: 4, name: 'c', seconds: 9, seconds_total: 9 }, 100],
  ])('per cent: %s', (_name, progress, want) => {
    expect(lookPercent(progress)).toBe(want);
  });

  it('names the look by its file, its title when there is one, and its size', () => {
    expect(lookLine(cube)).toBe('Warm Film.cube · Warm film · 33 points a side');
    expect(lookLine({ path: 'C:\\Looks\\Teal.cube', cube: { size: 17, title: null } })).toBe('Teal.cube · 17 points a side');
  });
});

describe('video look: the form', () => {
  it('opens asking for the status and the tools; missing tools show the install card', async () => {
    answersAtOpen(false);
    await open();
    expect(text(document.querySelector('h1')!)).toBe('Apply a look to video');
    expect(bridge.named('footage_tools')[0].args).toStrictEqual({ folder: null });
    expect(bridge.listenCalls).toEqual(['look-progress']);
    expect(text(document.querySelector('[aria-label="FFmpeg"] p')!)).toBe(
      'Tarvix writes video with FFmpeg, a free tool. Install it once on this computer:',
    );
    expect([...document.querySelectorAll('[aria-label="FFmpeg"] li')].map((li) => text(li))).toEqual([
      'Linux, in Terminal: sudo apt install ffmpeg',
      'Mac, in Terminal: brew install ffmpeg',
      `Windows, in Terminal: ${WINGET_COMMAND}`,
    ]);
    // "Check again" without a chosen folder sends the folder as null.
    await click(button('Check again'));
    expect(bridge.named('footage_tools')[1].args).toStrictEqual({ folder: null });
    // A tools folder without both programs says so, as on Sort video, and
    // the install card stays.
    bridge.on('choose_folder', '/opt/ff');
    await click(button('I have it: choose its folder'));
    expect(bridge.named('choose_folder')[0].args).toStrictEqual({ purpose: 'footage_tools' });
    expect(bridge.named('footage_tools')[2].args).toStrictEqual({ folder: '/opt/ff' });
    expect(alerts()).toEqual([TOOLS_NOT_IN_FOLDER]);
    expect(document.querySelector('[aria-label="FFmpeg"]')).not.toBeNull();
    // "Check again" then asks in that folder.
    bridge.on('footage_tools', { found: true });
    await click(button('Check again'));
    expect(bridge.named('footage_tools')[3].args).toStrictEqual({ folder: '/opt/ff' });
    expect(alerts()).toEqual([]);
    expect(document.querySelector('[aria-label="FFmpeg"]')).toBeNull();
  });

  it('shows a frame at the chosen strength; moving the slider drops it; no destination keeps start off', async () => {
    await chosen(false);
    expect(bridge.named('choose_folder')[0].args).toStrictEqual({ purpose: 'look_source' });
    expect(bridge.named('look_preview')[0].args).toStrictEqual({ folder: '/clips' });
    expect(text(document.querySelector('[aria-label="Clips and look"] [role="status"]')!)).toBe('3 clips · 2.0 KB');
    expect(text(document.querySelector('.look-line')!)).toBe('Warm Film.cube · Warm film · 33 points a side');
    expect(button('Write graded copies').disabled).toBe(true);
    await slide(40);
    expect(text()).toContain('Strength: 40%');
    await click(button('See it on a frame'));
    expect(bridge.named('look_stills')[0].args).toStrictEqual({
      args: { folder: '/clips', destination: '', cube: '/looks/Warm Film.cube', strength: 40, tools_folder: null },
    });
    const imgs = [...document.querySelectorAll('.stills img')] as HTMLImageElement[];
    expect(imgs.map((i) => [i.getAttribute('src'), i.alt])).toEqual([
      [stills.plain, 'A frame as recorded'],
      [stills.graded, 'The same frame with the look'],
    ]);
    expect([...document.querySelectorAll('.stills figcaption')].map((c) => text(c))).toEqual(['As recorded', 'With the look']);
    expect(text(document.querySelector('.stills-clip')!)).toBe('Cam A/A001.mp4');
    // The frame pair below the form takes the focus as it appears.
    expect(document.activeElement).toBe(document.querySelector('figure.stills'));
    // The track is filled as far as the thumb: from 0 at 1 % to 1 at 100 %.
    expect(slider().style.getPropertyValue('--fill')).toBe(String(39 / 99));
    await slide(100);
    expect(slider().style.getPropertyValue('--fill')).toBe('1');
    await slide(41);
    expect(document.querySelector('.stills')).toBeNull();
  });

  it('a folder without clips warns and keeps both actions off', async () => {
    answersAtOpen();
    bridge.on('choose_folder', '/empty').on('look_preview', { clips: 0, bytes: 0 }).on('look_choose', cube);
    await open();
    await click(button('Choose the folder of clips'));
    await click(button('Choose a .cube file'));
    expect(text()).toContain('There is no video in this folder.');
    expect(button('See it on a frame').disabled).toBe(true);
    expect(button('Write graded copies').disabled).toBe(true);
  });

  it('a failed still keeps the earlier one; a cancelled .cube choice changes nothing', async () => {
    await chosen(true);
    await click(button('See it on a frame'));
    bridge.refuse('look_stills', 'There is no video in this folder to show the look on.');
    await click(button('See it on a frame'));
    expect(alerts()).toEqual(['There is no video in this folder to show the look on.']);
    expect(document.querySelector('.stills')).not.toBeNull();
    bridge.on('look_choose', null);
    await click(button('Choose a .cube file'));
    expect(document.querySelector('.stills')).not.toBeNull();
    expect(text(document.querySelector('.look-line')!)).toContain('Warm Film.cube');
  });

  it('starts with the look arguments and follows the run; stop asks nothing', async () => {
    await chosen(true);
    await click(button('Write graded copies'));
    expect(bridge.waiting('look_start').args).toStrictEqual({
      args: { folder: '/clips', destination: '/graded', cube: '/looks/Warm Film.cube', strength: 100, tools_folder: null },
    });
    bridge.answer('look_start', { ...idle, running: true });
    await settle();
    expect(text(document.querySelector('[role="status"]')!)).toBe('Reading the clips…');
    bridge.emit('look-progress', {
      ...idle,
      running: true,
      progress: { done: 0, clips: 1200, name: 'Cam A/A001.mp4', seconds: 1, seconds_total: 4 },
    });
    await settle();
    expect(text(document.querySelector('[role="status"]')!)).toBe('Writing clip 1 of 1,200: Cam A/A001.mp4');
    expect(document.querySelector('[role="progressbar"]')!.getAttribute('aria-label')).toBe('Applying the look');
    await click(button('Stop'));
    expect(button('Stopping…').disabled).toBe(true);
    bridge.fail('look_stop', 'stop: no job');
    await settle();
    expect(button('Stop').disabled).toBe(false);
    expect(alerts()).toEqual(['stop: no job']);
    bridge.emit('look-progress', { ...idle, stopped: true });
    await settle();
    expect(text(document.querySelector('.notice[role="status"]')!)).toBe(
      'Stopped. Copies finished before that are kept; the unfinished one was removed.',
    );
    // The view changed under the focus: it goes to the form's heading.
    expect(document.activeElement).toBe(document.querySelector('h1'));
  });
});

describe('video look: the result', () => {
  const outcome = { destination: '/graded', graded: 4, already_there: 2, failed: [{ file: 'B.mov', reason: 'ffmpeg: bad' }] };

  it.each<[string, typeof outcome, string, string]>([
    ['one failure', outcome, '1 clip could not be graded', '4 written · 2 already there and left as they are'],
    [
      'two failures',
      { ...outcome, failed: [...outcome.failed, { file: 'C.mov', reason: 'x' }] },
      '2 clips could not be graded',
      '4 written · 2 already there and left as they are',
    ],
    ['none, none there', { ...outcome, already_there: 0, failed: [] }, 'Graded copies written', '4 written'],
  ])('%s', async (_name, out, heading, line) => {
    answersAtOpen();
    bridge.on('look_status', { ...idle, outcome: out });
    await open();
    const result = document.querySelector('[aria-label="Result"]')!;
    expect(text(result.querySelector('h2')!)).toBe(heading);
    expect(text(result.querySelector('[role="status"]')!)).toBe(line);
    expect(document.querySelector('[aria-label="Not graded"]') !== null).toBe(out.failed.length > 0);
  });

  it('lists each failure; "Apply another look" clears and keeps every choice', async () => {
    await chosen(true);
    bridge.emit('look-progress', { ...idle, outcome });
    await settle();
    expect([...document.querySelectorAll('.failures li')].map((l) => parts(l))).toEqual(['B.mov ffmpeg: bad']);
    bridge.refuse('look_reveal', 'There are no graded copies to show.');
    await click(button('Show in folder'));
    expect(alerts()).toEqual(['There are no graded copies to show.']);
    expect(document.activeElement).toBe(document.querySelector('[role="alert"]'));
    // The same failure again, after the user moved on: brought back to them.
    button('Apply another look').focus();
    await click(button('Show in folder'));
    expect(alerts()).toEqual(['There are no graded copies to show.']);
    expect(document.activeElement).toBe(document.querySelector('[role="alert"]'));
    bridge.on('look_clear', idle);
    await click(button('Apply another look'));
    expect(alerts()).toEqual([]);
    expect(hasButton('Write graded copies')).toBe(true);
    expect(button('Write graded copies').disabled).toBe(false);
    expect(text(document.querySelector('.look-line')!)).toContain('Warm Film.cube');
  });
});
