import { describe, expect, it, vi } from 'vitest';
import { HomeScreen } from '../src/screens/Home';
import type { ActivityLine } from '../src/lib/activity';
import type { SessionSnapshot } from '../src/lib/types/account';
import type { Screen } from '../src/lib/types/screen';
import { uploadTarget } from '../src/lib/snapshot';
import { button, click, hasButton, mount, snapshot, text, unmount, useFakeBridge } from './harness';

useFakeBridge();

const camera = { id: 'c', status: 'active' } as unknown as SessionSnapshot['camera'];
const watchJob = {
  folder: '/e',
  wedding_id: 'w',
  wedding_title: 'W',
  function_id: 'f',
  function_name: 'F',
  include_raw: false,
  watch_exports: true,
};

async function open(session: SessionSnapshot, extra: { opening?: boolean; activity?: ActivityLine | null } = {}) {
  const onGo = vi.fn();
  const onOpenStudio = vi.fn();
  await mount(
    <HomeScreen
      session={session}
      activity={extra.activity ?? null}
      opening={extra.opening ?? false}
      uploadScreen={uploadTarget(session)}
      onGo={onGo}
      onOpenStudio={onOpenStudio}
    />,
  );
  return { onGo, onOpenStudio };
}

function tools(): string[] {
  return [...document.querySelectorAll('.tools .tool')].map((t) => {
    const name = text(t.querySelector('.tool-name')!);
    const state = t.querySelector('.tool-state');
    return state ? `${name} [${text(state)}]` : name;
  });
}

describe('home', () => {
  it.each<[string, Partial<SessionSnapshot>, string[]]>([
    [
      'signed in, idle',
      {},
      ['Back up a card', 'Upload photos', 'Live camera', 'Collect selected RAWs', 'Sort video', 'Apply a look to video'],
    ],
    [
      'signed out with pending rows',
      { logged_in: false, pending: 3 },
      [
        'Back up a card',
        'Upload photos [Sign in first]',
        'Live camera',
        'Collect selected RAWs',
        'Sort video',
        'Apply a look to video',
      ],
    ],
    [
      'watching exports',
      { job: watchJob, pending: 2 },
      ['Back up a card', 'Upload photos [Watching a folder]', 'Collect selected RAWs', 'Sort video', 'Apply a look to video'],
    ],
    [
      'pending uploads',
      { pending: 2 },
      [
        'Back up a card',
        'Upload photos [In progress]',
        'Live camera',
        'Collect selected RAWs',
        'Sort video',
        'Apply a look to video',
      ],
    ],
    ['camera mode', { camera }, ['Live camera [Paired]']],
    [
      'camera session ended',
      { camera, camera_error: 'Session ended, expired or permission changed. Pair again from the wedding.' },
      ['Live camera [Session ended]'],
    ],
    [
      'camera with another problem',
      { camera, camera_error: 'Connection interrupted. The queue is kept on this computer; retry failed files when online.' },
      ['Live camera [Paired]'],
    ],
  ])('tool list when %s', async (_name, over, expected) => {
    await open(snapshot(over));
    expect(tools()).toEqual(expected);
  });

  it('uses the typographic apostrophe in the RAW description', async () => {
    await open(snapshot());
    expect(text(document.querySelector('.tools')!)).toContain('client\u2019s picks');
  });

  it.each<[string, Partial<SessionSnapshot>, string]>([
    ['signed in', {}, 'Marigold Studio'],
    ['signed in without a company name', { company_name: '' }, 'Tarvix Studio'],
    ['signed out', { logged_in: false }, 'Tarvix Studio'],
  ])('heading when %s', async (_name, over, expected) => {
    await open(snapshot(over));
    expect(text(document.querySelector('h1')!)).toBe(expected);
  });

  it('signed in: one Studio button, disabled and renamed while opening', async () => {
    const { onOpenStudio } = await open(snapshot());
    await click(button('Open Studio'));
    expect(onOpenStudio).toHaveBeenCalledOnce();
    unmount();
    await open(snapshot(), { opening: true });
    expect(button('Opening Studio…').disabled).toBe(true);
  });

  it('signed out: "Sign in" goes to login, the link opens Studio', async () => {
    const { onGo, onOpenStudio } = await open(snapshot({ logged_in: false }));
    await click(button('Sign in'));
    expect(onGo).toHaveBeenCalledWith('login' satisfies Screen);
    await click(button('Open Studio without signing in here'));
    expect(onOpenStudio).toHaveBeenCalledOnce();
    expect(hasButton('Open Studio')).toBe(false);
  });

  it('a tool opens its screen; "Upload photos" its upload target', async () => {
    const { onGo } = await open(snapshot({ pending: 1 }));
    await click(button(/^Upload photos/));
    expect(onGo).toHaveBeenCalledWith('progress');
  });

  it('shows the activity as a status line', async () => {
    await open(snapshot(), { activity: { text: 'Uploading: 1 of 2', percent: 50, screen: 'progress' } });
    expect(text(document.querySelector('.home [role="status"]')!)).toBe('Uploading: 1 of 2');
  });
});
