// WCAG 2.1 AA contrast of the theme, computed from the token values the
// stylesheet declares, in the light scheme and in the dark one.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../src/styles/base.css'), 'utf8');

/** The custom properties of the first `:root { … }` block at or after `from`. */
function tokens(from: number): Record<string, string> {
  const open = css.indexOf(':root', from);
  const start = css.indexOf('{', open);
  const end = css.indexOf('}', start);
  const out: Record<string, string> = {};
  for (const m of css.slice(start + 1, end).matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) out[m[1]] = m[2].trim();
  return out;
}

const light = tokens(0);
const darkAt = css.indexOf('@media (prefers-color-scheme: dark)');
const dark = { ...light, ...tokens(darkAt) };

function luminance(hex: string): number {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) throw new Error(`not a colour: ${hex}`);
  const [r, g, b] = [0, 2, 4].map((i) => {
    const c = parseInt(m[1].slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// Text and the backgrounds it stands on.
const TEXT: Array<[string, string, string]> = [
  ['text on the page', '--ink', '--paper'],
  ['text on the rail', '--ink', '--soft'],
  ['secondary text and placeholders on the page', '--muted', '--paper'],
  ['rail hints and read-only fields', '--muted', '--soft'],
  ['text on primary buttons', '--on-ink', '--ink'],
  ['success text', '--ok', '--paper'],
  ['warnings', '--warn', '--paper'],
  ['error text and danger buttons', '--bad', '--paper'],
  ['error boxes', '--bad', '--bad-bg'],
  ['the whole label of a cut drop-down choice', '--paper', '--ink'],
];

// Boundaries of controls and of the current rail entry's mark.
const EDGES: Array<[string, string, string]> = [
  ['field, drop-down, check box and button borders on the page', '--edge', '--paper'],
  ['the same on the rail and read-only fields', '--edge', '--soft'],
  ['focus outlines and the current entry mark', '--ink', '--soft'],
  ['a ticked check box', '--ink', '--paper'],
  ['the tick on a ticked box', '--on-ink', '--ink'],
  ['danger button borders', '--bad', '--paper'],
  ['the action bar\'s rule while the screen runs on beneath it', '--edge', '--paper'],
];

describe.each([
  ['light', light],
  ['dark', dark],
])('contrast in the %s scheme', (_scheme, t) => {
  it('declares every token it is checked on', () => {
    for (const [, fg, bg] of [...TEXT, ...EDGES]) {
      expect(t[fg], fg).toMatch(/^#[0-9a-f]{6}$/i);
      expect(t[bg], bg).toMatch(/^#[0-9a-f]{6}$/i);
    }
  });

  it.each(TEXT)('%s reach 4.5:1', (_what, fg, bg) => {
    expect(contrast(t[fg], t[bg])).toBeGreaterThanOrEqual(4.5);
  });

  it.each(EDGES)('%s reach 3:1', (_what, fg, bg) => {
    expect(contrast(t[fg], t[bg])).toBeGreaterThanOrEqual(3);
  });
});

describe('the stylesheet draws controls with those tokens', () => {
  it('gives fields and drop-downs the control border, and placeholders the muted colour at full strength', () => {
    const fields = /input\[type='text'\],\s*input\[type='tel'\],\s*input\[type='url'\],\s*\.dropdown-button\s*\{([^}]*)\}/.exec(css);
    expect(fields?.[1]).toContain('border: 1px solid var(--edge)');
    const placeholder = /input::placeholder,\s*textarea::placeholder\s*\{([^}]*)\}/.exec(css)?.[1] ?? '';
    expect(placeholder).toContain('color: var(--muted)');
    expect(placeholder).not.toMatch(/opacity:\s*0/);
    expect(/^\.check-box\s*\{([^}]*)\}/m.exec(css)?.[1]).toContain('var(--edge)');
    expect(/^\.btn\s*\{([^}]*)\}/m.exec(css)?.[1]).toContain('border: 1px solid var(--edge)');
  });

  it('draws the filename text area and the radio buttons as the page\'s own controls', () => {
    // The text area is one of the fields: the page's border, background and type.
    const fields = /(textarea,\s*input\[type='text'\],[^{]*)\{([^}]*)\}/.exec(css);
    expect(fields?.[2]).toContain('border: 1px solid var(--edge)');
    expect(fields?.[2]).toContain('background: var(--paper)');
    expect(fields?.[2]).toContain('font: inherit');
    // An unchosen radio is a ring of the control border, a chosen one an ink dot.
    expect(/^\.radio-dot\s*\{([^}]*)\}/m.exec(css)?.[1]).toContain('border: 1.5px solid var(--edge)');
    expect(/^\.radio-dot\s*\{([^}]*)\}/m.exec(css)?.[1]).toContain('background: var(--paper)');
    expect(/\.radio input:checked \+ \.radio-dot::after\s*\{([^}]*)\}/.exec(css)?.[1]).toContain('background: var(--ink)');
    // The engine's own radio stays unseen under the drawn one.
    expect(/^\.check input,\s*\.radio input\s*\{([^}]*)\}/m.exec(css)?.[1]).toContain('opacity: 0');
  });

  it('the ratio itself: black on white is 21:1, a colour on itself 1:1', () => {
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(contrast('#d9d9d6', '#d9d9d6')).toBe(1);
    // The former field border, which the page no longer uses for controls.
    expect(contrast('#d9d9d6', '#ffffff')).toBeLessThan(1.5);
  });
});
