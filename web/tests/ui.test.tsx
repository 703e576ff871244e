import { render } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  Check,
  ConfirmHost,
  ErrorBox,
  MiddlePath,
  pathPieces,
  type PathPieces,
  scrollIntoPane,
  splitAtPaths,
  splitLastComponent,
  useConfirm,
  useShowOnAppear,
  useViewFocus,
} from '../src/ui';
import { button, click, during, mount, text, useFakeBridge } from './harness';

useFakeBridge();

describe('a path cut in the middle', () => {
  it.each<[string, string, string]>([
    ['/home/asha/Pictures/Card 07', '/home/asha/Pictures', '/Card 07'],
    ['C:\\Cards\\A001\\', 'C:\\Cards', '\\A001\\'],
    ['Card 07', '', 'Card 07'],
    ['/', '', '/'],
    ['', '', ''],
  ])('%j keeps %j before %j', (path, head, tail) => {
    expect(splitLastComponent(path)).toEqual([head, tail]);
  });

  it('draws the start and the last component apart, the whole path on hover and in the text', async () => {
    const root = await mount(<MiddlePath path="/media/card/DCIM/100CANON" class="folder" />);
    const path = root.querySelector('.path') as HTMLElement;
    expect(path.classList.contains('folder')).toBe(true);
    expect(path.title).toBe('/media/card/DCIM/100CANON');
    expect(text(path.querySelector('.path-head')!)).toBe('/media/card/DCIM');
    expect(text(path.querySelector('.path-tail')!)).toBe('/100CANON');
    // A selection copies the path as it is.
    expect(path.textContent).toBe('/media/card/DCIM/100CANON');
  });
});

describe('paths cut in the middle, shown together', () => {
  const one = '/media/asha/Drive One/Wedding backups/2025-11-21 Card A';
  const two = '/media/asha/Drive Two/Wedding backups/2025-11-21 Card A';
  it.each<[string, string, string[], PathPieces]>([
    ['alone: the last component is kept', one, [], { head: '/media/asha/Drive One/Wedding backups', key: '', mid: '', tail: '/2025-11-21 Card A' }],
    ['two drives: the drive is kept, what they share around it gives way', one, [one, two],
      { head: '/media/asha', key: '/Drive One', mid: '/Wedding backups', tail: '/2025-11-21 Card A' }],
    ['the same path twice: as alone', one, [one], { head: '/media/asha/Drive One/Wedding backups', key: '', mid: '', tail: '/2025-11-21 Card A' }],
    ['a drive inside the card: its last component tells it apart', '/media/card/Backups', ['/media/card'],
      { head: '/media/card', key: '', mid: '', tail: '/Backups' }],
    ['the card beside a drive inside it', '/media/card', ['/media/card/Backups'], { head: '/media', key: '', mid: '', tail: '/card' }],
    ['parting right after the root', '/d/second', ['/media/one/x'], { head: '', key: '/d', mid: '', tail: '/second' }],
    ['the nearest of several lines decides', '/m/a/b/c/name', ['/m/x/y', '/m/a/b/d/name'],
      { head: '/m/a/b', key: '/c', mid: '', tail: '/name' }],
    ['Windows separators, a trailing one kept', 'D:\\Drive One\\Card A\\', ['D:\\Drive Two\\Card A\\'],
      { head: 'D:', key: '\\Drive One', mid: '', tail: '\\Card A\\' }],
  ])('%s', (_name, path, others, want) => {
    const got = pathPieces(path, others);
    expect(got).toEqual(want);
    expect(got.head + got.key + got.mid + got.tail).toBe(path);
  });

  it('draws each piece apart, with the whole path on hover and in the text', async () => {
    const root = await mount(<MiddlePath path={one} among={[one, two]} />);
    const path = root.querySelector('.path') as HTMLElement;
    expect(['head', 'key', 'mid', 'tail'].map((p) => text(path.querySelector(`.path-${p}`)!))).toEqual([
      '/media/asha',
      '/Drive One',
      '/Wedding backups',
      '/2025-11-21 Card A',
    ]);
    expect(path.title).toBe(one);
    expect(path.textContent).toBe(one);
  });
});

describe('a check box in the page style', () => {
  it('is a real check box under its label, ticked and cleared by a click', async () => {
    function Host() {
      const [on, setOn] = useState(false);
      return (
        <Check checked={on} onChange={setOn}>
          Include camera RAW files
        </Check>
      );
    }
    const root = await mount(<Host />);
    const box = root.querySelector('label.check input[type="checkbox"]') as HTMLInputElement;
    expect(text(root.querySelector('label.check')!)).toBe('Include camera RAW files');
    expect(root.querySelector('.check-box')!.getAttribute('aria-hidden')).toBe('true');
    await click(box);
    expect(box.checked).toBe(true);
    await click(root.querySelector('label.check span:last-child') as HTMLElement);
    expect(box.checked).toBe(false);
  });
});

describe('the yes/no question', () => {
  function Asker({ onAnswer }: { onAnswer: (yes: boolean) => void }) {
    const ask = useConfirm();
    return (
      <button type="button" onClick={() => void ask('Stop uploading and drop the remaining queue?').then(onAnswer)}>
        Stop
      </button>
    );
  }

  it('draws "Yes" as the danger answer and "No" as the default, with the focus; the focus goes back after', async () => {
    const answers: boolean[] = [];
    await mount(
      <ConfirmHost>
        <Asker onAnswer={(yes) => answers.push(yes)} />
      </ConfirmHost>,
    );
    const stop = button('Stop');
    await during(() => stop.focus());
    await click(stop);
    const dialog = document.querySelector('[role="alertdialog"]')!;
    expect([...dialog.querySelectorAll('button')].map((b) => [text(b), b.className])).toEqual([
      ['No', 'btn btn-primary'],
      ['Yes', 'btn btn-danger'],
    ]);
    expect(document.activeElement).toBe(button('No'));
    await click(button('No'));
    expect(answers).toEqual([false]);
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(document.activeElement).toBe(stop);
  });
});

describe('bringing what appears into view', () => {
  // The pane is 720 px tall with an 80 px action bar stuck at its foot;
  // happy-dom draws nothing, so the boxes are given.
  function layout(boxTop: number, boxHeight: number) {
    const pane = document.createElement('main');
    pane.className = 'content';
    const box = document.createElement('div');
    const bar = document.createElement('div');
    bar.className = 'row actions-bar';
    pane.append(box, bar);
    document.body.appendChild(pane);
    const rect = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 600, width: 600 }) as DOMRect;
    pane.getBoundingClientRect = () => rect(0, 720);
    bar.getBoundingClientRect = () => rect(640, 80);
    box.getBoundingClientRect = () => rect(boxTop, boxHeight);
    const scrolls: ScrollToOptions[] = [];
    pane.scrollBy = ((o: ScrollToOptions) => scrolls.push(o)) as typeof pane.scrollBy;
    return { pane, box, scrolls };
  }
  const motion = (reduce: boolean) =>
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (q: string) => ({ matches: reduce && q.includes('reduce'), media: q }) as MediaQueryList,
    );

  afterEach(() => {
    vi.restoreAllMocks();
    document.querySelectorAll('main.content').forEach((e) => e.remove());
  });

  it.each<[string, number, number, number | null]>([
    ['below the fold: up to just above the action bar', 900, 60, 900 + 60 - (720 - 80 - 12)],
    ['behind the action bar', 600, 60, 600 + 60 - (720 - 80 - 12)],
    ['above the top', -200, 60, -200 - 12],
    ['taller than the room: its top first', 300, 700, 300 - 12],
    ['already in view: nothing moves', 200, 60, null],
  ])('%s', (_what, top, height, delta) => {
    motion(false);
    const { box, scrolls } = layout(top, height);
    scrollIntoPane(box);
    expect(scrolls).toEqual(delta === null ? [] : [{ top: delta, behavior: 'smooth' }]);
  });

  it('jumps without the smooth scroll when the user asks for less motion', () => {
    motion(true);
    const { box, scrolls } = layout(900, 60);
    scrollIntoPane(box);
    expect(scrolls).toEqual([{ top: 900 + 60 - 628, behavior: 'auto' }]);
  });

  it('an error box that reveals takes the focus with each new text; a plain one does not', async () => {
    function Host({ error, reveal }: { error: string; reveal: boolean }) {
      return (
        <div>
          <button type="button">Start</button>
          {error !== '' && <ErrorBox reveal={reveal}>{error}</ErrorBox>}
        </div>
      );
    }
    const root = document.createElement('div');
    document.body.appendChild(root);
    const draw = (error: string, reveal: boolean) => act(async () => render(<Host error={error} reveal={reveal} />, root));
    try {
      await draw('', false);
      const start = root.querySelector('button')!;
      start.focus();
      await draw('Plain', false);
      expect(document.activeElement).toBe(start);
      await draw('', true);
      await draw('Choose another drive.', true);
      const alert = root.querySelector('[role="alert"]') as HTMLElement;
      expect(document.activeElement).toBe(alert);
      expect(alert.tabIndex).toBe(-1);
      start.focus();
      await draw('The card is full.', true);
      expect(document.activeElement).toBe(root.querySelector('[role="alert"]'));
    } finally {
      await act(async () => render(null, root));
      root.remove();
    }
  });

  it('a result appearing puts the focus on its heading', async () => {
    function Host({ shown }: { shown: boolean }) {
      const ref = useRef<HTMLDivElement>(null);
      useShowOnAppear(ref, shown ? 'result' : null);
      return shown ? (
        <div class="card" ref={ref}>
          <h2>Review matches</h2>
        </div>
      ) : (
        <p>nothing</p>
      );
    }
    await mount(<Host shown={false} />);
    expect(document.activeElement).toBe(document.body);
    const root = await mount(<Host shown />);
    expect(document.activeElement).toBe(root.querySelector('h2'));
  });
});

describe('a sentence that names folders', () => {
  it.each<[string, string, string[], Array<[string, boolean]>]>([
    ['none', 'Could not read x', ['/d'], [['Could not read x', false]]],
    [
      'one, inside',
      'Already in /m/Drive A/Card/DCIM. Left.',
      ['/m/Drive A/Card'],
      [
        ['Already in ', false],
        ['/m/Drive A/Card', true],
        ['/DCIM. Left.', false],
      ],
    ],
    [
      'the longer of two that start alike',
      '/m/a/b and /m/a',
      ['/m/a', '/m/a/b'],
      [
        ['/m/a/b', true],
        [' and ', false],
        ['/m/a', true],
      ],
    ],
    ['an empty path is no path', 'a / b', ['', '/'], [['a / b', false]]],
  ])('%s', (_what, sentence, paths, want) => {
    expect(splitAtPaths(sentence, paths).map((p) => [p.text, p.path])).toEqual(want);
  });
});

describe('a job screen changing view', () => {
  function Job({ view }: { view: string }) {
    const ref = useRef<HTMLElement>(null);
    useViewFocus(view, ref);
    return (
      <section ref={ref}>
        <h1>Back up a card</h1>
        <button type="button">{view === 'progress' ? 'Stop' : 'Back up another card'}</button>
      </section>
    );
  }

  it('goes back to the top and puts the focus on the heading, but not on the first view', async () => {
    const pane = document.createElement('main');
    pane.className = 'content';
    document.body.appendChild(pane);
    const screen = document.createElement('div');
    screen.className = 'screen';
    pane.appendChild(screen);
    try {
      await act(async () => render(<Job view="progress" />, screen));
      const stop = screen.querySelector('button')!;
      stop.focus();
      pane.scrollTop = 500;
      await act(async () => render(<Job view="progress" />, screen));
      expect(document.activeElement).toBe(stop);
      await act(async () => render(<Job view="report" />, screen));
      expect(document.activeElement).toBe(screen.querySelector('h1'));
      expect(pane.scrollTop).toBe(0);
      // Focus the user took outside the screen stays there.
      const outside = document.createElement('button');
      document.body.appendChild(outside);
      outside.focus();
      await act(async () => render(<Job view="form" />, screen));
      expect(document.activeElement).toBe(outside);
      outside.remove();
    } finally {
      await act(async () => render(null, screen));
      pane.remove();
    }
  });
});
