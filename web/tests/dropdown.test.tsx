import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Dropdown, placeList, TIP_DELAY_MS, typeAheadMatch } from '../src/dropdown';
import { click, during, mount, text, useFakeBridge } from './harness';

useFakeBridge();

const OPTIONS = [
  { value: 'w1', label: 'Asha & Vikram' },
  { value: 'w2', label: 'Bela & Kiran' },
  { value: 'w3', label: 'Bhavna & Arjun' },
  { value: 'w4', label: 'Charu & Dev' },
  ...Array.from({ length: 20 }, (_, i) => ({ value: `n${i}`, label: `Wedding ${String(i + 1).padStart(2, '0')}` })),
];

async function open(initial = 'w1', onPick = vi.fn()) {
  function Host() {
    const [value, setValue] = useState(initial);
    return (
      <div class="field">
        <span class="label" id="host-label">
          Wedding
        </span>
        <Dropdown
          labelledBy="host-label"
          value={value}
          options={OPTIONS}
          onChange={(v) => {
            onPick(v);
            setValue(v);
          }}
        />
      </div>
    );
  }
  await mount(<Host />);
  return onPick;
}

const trigger = () => document.querySelector('.dropdown-button') as HTMLButtonElement;
const list = () => document.querySelector('[role="listbox"]') as HTMLUListElement;
const activeText = () => text(document.querySelector('.dropdown-option.is-active') ?? document.createElement('i'));

async function key(target: Element, k: string) {
  await during(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  });
}

describe('drop-down', () => {
  it('shows the chosen option on a button named by its label, the list closed', async () => {
    await open('w2');
    expect(text(trigger())).toBe('Bela & Kiran');
    expect(trigger().value).toBe('w2');
    // The engine's title tooltip is never used (see the tooltip tests below).
    expect(trigger().title).toBe('');
    expect(trigger().getAttribute('aria-labelledby')).toBe(`host-label ${trigger().id}`);
    expect(trigger().getAttribute('aria-expanded')).toBe('false');
    expect(list().hidden).toBe(true);
    expect(list().getAttribute('aria-labelledby')).toBe('host-label');
    const selected = [...list().querySelectorAll('[aria-selected="true"]')].map((o) => text(o));
    expect(selected).toEqual(['Bela & Kiran']);
  });

  it('opens on a click with the chosen option active and the focus in the list; a click on an option chooses it', async () => {
    const onPick = await open('w3');
    await click(trigger());
    expect(list().hidden).toBe(false);
    expect(trigger().getAttribute('aria-expanded')).toBe('true');
    // No tooltip over the open list it would cover.
    expect(trigger().title).toBe('');
    expect(document.querySelector('.dropdown-tip')).toBeNull();
    expect(document.activeElement).toBe(list());
    expect(activeText()).toBe('Bhavna & Arjun');
    expect(list().getAttribute('aria-activedescendant')).toBe(document.querySelector('.dropdown-option.is-active')!.id);
    await click(list().querySelector('[data-value="w4"]') as HTMLElement);
    expect(onPick).toHaveBeenCalledWith('w4');
    expect(list().hidden).toBe(true);
    expect(document.activeElement).toBe(trigger());
    expect(text(trigger())).toBe('Charu & Dev');
  });

  it.each<[string, string[], string]>([
    ['down twice', ['ArrowDown', 'ArrowDown'], 'Bhavna & Arjun'],
    ['up at the top stays', ['ArrowUp'], 'Asha & Vikram'],
    ['End', ['End'], 'Wedding 20'],
    ['End then Home', ['End', 'Home'], 'Asha & Vikram'],
    ['a page down', ['PageDown'], 'Wedding 05'],
    ['two pages down, one up', ['PageDown', 'PageDown', 'PageUp'], 'Wedding 05'],
    ['a page up at the top stays', ['PageUp'], 'Asha & Vikram'],
  ])('keyboard: %s', async (_name, keys, active) => {
    await open('w1');
    trigger().focus();
    await key(trigger(), 'ArrowDown');
    expect(document.activeElement).toBe(list());
    expect(activeText()).toBe('Asha & Vikram');
    for (const k of keys) await key(list(), k);
    expect(activeText()).toBe(active);
  });

  it('Enter chooses the active option; Escape closes without a change; Tab closes', async () => {
    const onPick = await open('w1');
    trigger().focus();
    await key(trigger(), 'Enter');
    await key(list(), 'ArrowDown');
    await key(list(), 'Escape');
    expect(list().hidden).toBe(true);
    expect(onPick).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(trigger());
    await key(trigger(), ' ');
    await key(list(), 'ArrowDown');
    await key(list(), 'Enter');
    expect(onPick).toHaveBeenCalledWith('w2');
    expect(trigger().value).toBe('w2');
    await key(trigger(), 'ArrowUp');
    await key(list(), 'Tab');
    expect(list().hidden).toBe(true);
    expect(onPick).toHaveBeenCalledTimes(1);
  });

  it('type-ahead in the open list jumps to the option that starts with the typed text', async () => {
    await open('w1');
    trigger().focus();
    await key(trigger(), 'ArrowDown');
    await key(list(), 'w');
    expect(activeText()).toBe('Wedding 01');
    await key(list(), 'e');
    expect(activeText()).toBe('Wedding 01');
    await key(list(), 'd');
    await key(list(), 'd');
    await key(list(), 'i');
    await key(list(), 'n');
    await key(list(), 'g');
    await key(list(), ' ');
    expect(activeText()).toBe('Wedding 01');
  });

  it('type-ahead on the closed button changes the choice as a system drop-down does', async () => {
    const onPick = await open('w1');
    trigger().focus();
    await key(trigger(), 'c');
    expect(onPick).toHaveBeenLastCalledWith('w4');
    expect(list().hidden).toBe(true);
  });

  it('closes when the focus leaves the list', async () => {
    await open('w1');
    await click(trigger());
    const elsewhere = document.createElement('button');
    document.body.appendChild(elsewhere);
    await during(() => elsewhere.focus());
    expect(list().hidden).toBe(true);
    elsewhere.remove();
  });

  it('an empty list never opens', async () => {
    function Empty() {
      return <Dropdown labelledBy="x" value="" options={[]} onChange={() => {}} />;
    }
    await mount(<Empty />);
    await click(trigger());
    expect(list().hidden).toBe(true);
    expect(text(trigger())).toBe('');
  });
});

describe('where the list opens', () => {
  const rect = (top: number, bottom: number) => ({ top, bottom, left: 40, width: 300 }) as DOMRect;
  it.each<[string, DOMRect, number, Record<string, number | undefined>]>([
    ['below, when there is room', rect(100, 140), 720, { top: 144, bottom: undefined, maxHeight: 320 }],
    ['below, shorter, near the bottom with less room above', rect(300, 340), 600, { top: 344, maxHeight: 248 }],
    ['above, when the room below is short and more is above', rect(600, 640), 720, { bottom: 124, maxHeight: 320 }],
    ['above, no taller than the room there', rect(250, 290), 400, { bottom: 154, maxHeight: 238 }],
  ])('%s', (_name, button, height, want) => {
    const place = placeList(button, height);
    expect(place.left).toBe(40);
    expect(place.width).toBe(300);
    for (const [k, v] of Object.entries(want)) expect(place[k as keyof typeof place], k).toBe(v);
    // Inside the window either way.
    const top = place.top ?? height - (place.bottom ?? 0) - place.maxHeight;
    expect(top).toBeGreaterThanOrEqual(0);
    expect(top + place.maxHeight).toBeLessThanOrEqual(height);
  });
});

describe('type-ahead matching', () => {
  const labels = ['Asha', 'Bela', 'Bhavna', 'bharat', 'Charu'];
  it.each<[string, number, number]>([
    ['b', 0, 1],
    ['b', 1, 2],
    ['bb', 2, 3],
    ['bbb', 3, 1],
    ['bh', 0, 2],
    ['bh', 2, 2],
    ['bha', 3, 3],
    ['BHAR', 0, 3],
    ['z', 0, -1],
    ['', 0, -1],
  ])('%j from %i gives %i', (typed, from, want) => {
    expect(typeAheadMatch(labels, typed, from)).toBe(want);
  });
});

describe('drop-down: the whole label of a cut choice', () => {
  // The engine lays nothing out here: a cut label is one whose text is wider than its box.
  function cut(isCut: boolean) {
    const v = document.querySelector('.dropdown-value') as HTMLElement;
    Object.defineProperty(v, 'scrollWidth', { configurable: true, value: isCut ? 400 : 100 });
    Object.defineProperty(v, 'clientWidth', { configurable: true, value: 100 });
  }
  const tip = () => document.querySelector('.dropdown-tip');
  // Time is the page's timers only: the view is mounted first, then the clock is taken over.
  const later = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
  const fire = (target: Element, event: Event) => act(() => void target.dispatchEvent(event));
  const enter = () => fire(trigger(), new MouseEvent('mouseenter'));

  async function rested(label: 'cut' | 'whole') {
    await open('w2');
    cut(label === 'cut');
    vi.useFakeTimers();
    await enter();
  }

  afterEach(() => {
    vi.useRealTimers();
  });

  it('shows under the button once the pointer has rested on it, and goes when the pointer leaves', async () => {
    await rested('cut');
    await later(TIP_DELAY_MS - 1);
    expect(tip()).toBeNull();
    await later(1);
    expect(tip()?.getAttribute('role')).toBe('tooltip');
    expect(text(tip()!)).toBe('Bela & Kiran');
    await fire(trigger(), new MouseEvent('mouseleave'));
    expect(tip()).toBeNull();
  });

  it.each<[string, () => Event]>([
    ['a press', () => new MouseEvent('mousedown', { bubbles: true })],
    ['a key', () => new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true })],
  ])('goes, and stays away while the list is open, after %s', async (_name, event) => {
    await rested('cut');
    await later(TIP_DELAY_MS);
    expect(tip()).not.toBeNull();
    await fire(trigger(), event());
    expect(tip()).toBeNull();
    if (list().hidden) await act(() => trigger().click());
    expect(list().hidden).toBe(false);
    await enter();
    await later(TIP_DELAY_MS * 2);
    expect(tip()).toBeNull();
  });

  it('does not show for a label that is shown whole', async () => {
    await rested('whole');
    await later(TIP_DELAY_MS * 2);
    expect(tip()).toBeNull();
  });
});
