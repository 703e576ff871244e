// A last folder name too long for its line on its own (60 characters, in
// more than one script) is cut in its middle: its start and its end show
// around the line's one ellipsis. (A file of its own: the page's text
// measure is made once, here from a fake canvas.)
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MiddlePath, middleCutAt } from '../src/ui';
import { mount, settle } from './harness';

// Every grapheme 8 px wide (CJK ones 16), the ellipsis 8.
function width(s: string): number {
  const graphemes = [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(s)].map((g) => g.segment);
  return graphemes.reduce((sum, g) => sum + (/[\u3000-\u9fff]/.test(g) ? 16 : 8), 0);
}

// 60 characters: Latin with an accent, Devanagari clusters, Japanese, and
// the card's number at its end.
const NAME = 'Hochzeit Müller–Sharma शादी कार्ड 結婚式 Reception Card 07 - B2';
const LONG = `Hochzeit_Müller_Śarmā_विवाह_कार्ड_結婚式の写真_Reception_Card_07B`;

describe('where a long name is cut', () => {
  it('keeps the longest end of whole graphemes that fits half the room left by the ellipsis', () => {
    const at = middleCutAt(LONG, 200, width, 8);
    const end = LONG.slice(at);
    expect(width(end)).toBeLessThanOrEqual((200 - 8) / 2);
    // One grapheme more would not fit.
    const before = [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(LONG.slice(0, at))].pop()!;
    expect(width(before.segment + end)).toBeGreaterThan((200 - 8) / 2);
    expect(end.endsWith('Card_07B')).toBe(true);
  });

  it.each<[string, string]>([
    ['a Devanagari cluster', 'aaaa_कार्ड'],
    ['a letter and its accent written apart', 'aaaa_Mu\u0308ller'],
    ['an emoji sequence', 'aaaa_👩‍👩‍👧'],
  ])('never cuts %s apart', (_what, name) => {
    const graphemes = new Set(
      [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(name)].map((g) => g.index),
    );
    for (let room = 0; room <= width(name) * 2; room += 2) {
      const at = middleCutAt(name, room, width, 8);
      expect(at === name.length || graphemes.has(at)).toBe(true);
    }
  });

  it('starts the kept end at no blank, wherever the cut falls', () => {
    const name = 'Asha and Vikram wedding reception at the Lakeside Palace long night card 3 of 4';
    const ends = new Set<string>();
    for (let room = 0; room <= width(name) * 2; room += 2) {
      const end = name.slice(middleCutAt(name, room, width, 8));
      ends.add(end);
      expect(end).toBe(end.trimStart());
      if (end !== '') expect(width(end)).toBeLessThanOrEqual((room - 8) / 2);
    }
    // The rooms tried cut it at blanks and between letters alike.
    expect(ends.size).toBeGreaterThan(20);
    expect(ends.has('card 3 of 4')).toBe(true);
  });

  it('keeps no end where none fits', () => {
    expect(middleCutAt(LONG, 8, width, 8)).toBe(LONG.length);
  });
});

describe('a path whose last name is longer than its line', () => {
  beforeEach(() => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(
      () => ({ font: '', measureText: (s: string) => ({ width: width(s) }) }) as unknown as CanvasRenderingContext2D,
    );
    // The line is 320 px wide; every piece holds its whole text until the fit sizes it.
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const w = this.classList.contains('path-middle') ? 320 : 0;
      return { top: 0, bottom: 20, height: 20, left: 0, right: w, width: w } as DOMRect;
    });
    vi.spyOn(HTMLElement.prototype, 'scrollWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return width(this.textContent ?? '');
    });
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.style.width ? parseFloat(this.style.width) : 0;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  it('shows the name\'s start and its end around one ellipsis, nothing of the folders before it', async () => {
    const path = `/media/asha/${NAME}`;
    const root = await mount(<MiddlePath path={path} class="folder" />);
    await settle();
    const line = root.querySelector('.path-middle') as HTMLElement;
    const tail = line.querySelector('.path-tail') as HTMLElement;
    expect(tail.classList.contains('is-split')).toBe(true);
    const start = tail.querySelector('.path-tail-start')!.textContent!;
    const end = tail.querySelector('.path-tail-end')!.textContent!;
    // The name's end, where cards differ, shows whole.
    expect(`/${NAME}`.endsWith(end)).toBe(true);
    expect(end.endsWith('Card 07 - B2')).toBe(true);
    expect([...NAME]).toHaveLength(60);
    expect(start + end).toBe(`/${NAME}`);
    // The start gives way before the end: it is sized to what fits beside it.
    const startWidth = parseFloat((tail.querySelector('.path-tail-start') as HTMLElement).style.width);
    expect(startWidth + width(end)).toBeLessThanOrEqual(320);
    expect(startWidth).toBeGreaterThan(0);
    // The folders before it give way whole: the name holds the one ellipsis.
    expect((line.querySelector('.path-head') as HTMLElement).style.width).toBe('0px');
    // Selection and hover still have the whole path.
    expect(line.textContent).toBe(path);
    expect(line.title).toBe(path);
  });

  it('keeps a last name that fits whole, the folders before it giving way', async () => {
    const path = `/media/asha/${'Wedding originals '.repeat(6)}/Card 07`;
    const root = await mount(<MiddlePath path={path} />);
    await settle();
    const line = root.querySelector('.path-middle') as HTMLElement;
    expect(line.querySelector('.path-tail')!.classList.contains('is-split')).toBe(false);
    expect(line.querySelector('.path-tail-end')).toBeNull();
    expect(parseFloat((line.querySelector('.path-head') as HTMLElement).style.width)).toBeGreaterThan(0);
  });
});
