import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { AWAITING_NATIVE, compareCommandNames, pageCommandNames } from '../scripts/command-contract.mjs';

const source = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../src/lib/commands.ts'), 'utf8');

describe('the page/native command contract', () => {
  it('reads the 45 command names of the wrapper table, in order', () => {
    const names = pageCommandNames(source);
    expect(names).toHaveLength(45);
    expect(names.slice(0, 3)).toEqual(['camera_pair', 'camera_start', 'camera_disconnect']);
    expect(names).not.toContain('me');
    expect(new Set(names).size).toBe(45);
  });

  it.each<[string, string[], string[], string[], string[]]>([
    ['agreement, with me native only', ['session', 'stats'], ['me', 'stats', 'session'], [], []],
    ['a page name the table lacks', ['session', 'look_stop'], ['session'], [], ['the page calls look_stop, which the native table lacks']],
    ['a page name that awaits its native side', ['session', 'look_stop'], ['session'], ['look_stop'], []],
    [
      'an awaited name that has landed',
      ['session', 'look_stop'],
      ['session', 'look_stop'],
      ['look_stop'],
      ['look_stop is in the native table now: take it off the list of commands awaiting it'],
    ],
    ['an awaited name the page dropped', ['session'], ['session'], ['look_stop'], ['look_stop awaits a native side but the page does not wrap it']],
    ['a native name the page lacks', ['session'], ['session', 'pause'], [], ['the native table has pause, which the page does not wrap']],
    ['a page name twice', ['session', 'session'], ['session'], [], ['the page wraps session twice']],
  ])('%s', (_name, page, native, awaiting, problems) => {
    expect(compareCommandNames(page, native, awaiting)).toEqual(problems);
  });

  it('awaits only names the page wraps', () => {
    const names = pageCommandNames(source);
    for (const name of AWAITING_NATIVE) expect(names).toContain(name);
  });
});
