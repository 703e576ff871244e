// The page and the native side must agree on the command names: every
// command the page's `nativeCommands` calls is in the native command table,
// and every name of the table is called by the page, but `me`, which the
// page never calls.
//   node command-contract.mjs COMMAND_HOST
// The host prints its table with --list-commands.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

/** Native commands the page does not call. */
export const NOT_CALLED_BY_PAGE = ['me'];

/**
 * Commands the page already wraps whose native side has not landed in the
 * table yet. The list only shrinks: a name here that the table has is an
 * error, so whoever lands a command takes it off.
 */
export const AWAITING_NATIVE = [
  'backup_preview',
  'backup_start',
  'backup_status',
  'backup_stop',
  'backup_clear',
  'preview_selected_raws',
  'copy_selected_raws',
  'preview_pick_ratings',
  'write_pick_ratings',
  'footage_tools',
  'footage_preview',
  'footage_start',
  'footage_status',
  'footage_stop',
  'footage_clear',
  'footage_reveal',
  'look_choose',
  'look_preview',
  'look_stills',
  'look_start',
  'look_status',
  'look_stop',
  'look_clear',
  'look_reveal',
];

/** The command names the page's wrapper table passes to `invoke`, in order. */
export function pageCommandNames(source) {
  const start = source.indexOf('export const nativeCommands = {');
  if (start < 0) throw new Error('no nativeCommands table in commands.ts');
  const end = source.indexOf('\n};', start);
  const body = source.slice(start, end);
  return [...body.matchAll(/\binvoke(?:<[^()]*?>)?\(\s*'([a-z_]+)'/g)].map((m) => m[1]);
}

/** Problems between the two lists; empty when they agree. */
export function compareCommandNames(page, native, awaiting = AWAITING_NATIVE) {
  const problems = [];
  const seen = new Set();
  for (const name of page) {
    if (seen.has(name)) problems.push(`the page wraps ${name} twice`);
    seen.add(name);
    const pending = awaiting.includes(name);
    if (!native.includes(name) && !pending) problems.push(`the page calls ${name}, which the native table lacks`);
    if (native.includes(name) && pending) {
      problems.push(`${name} is in the native table now: take it off the list of commands awaiting it`);
    }
  }
  for (const name of awaiting) {
    if (!seen.has(name)) problems.push(`${name} awaits a native side but the page does not wrap it`);
  }
  for (const name of native) {
    if (!seen.has(name) && !NOT_CALLED_BY_PAGE.includes(name)) {
      problems.push(`the native table has ${name}, which the page does not wrap`);
    }
  }
  if (new Set(native).size !== native.length) problems.push('the native table lists a name twice');
  return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const host = process.argv[2];
  if (!host) {
    console.error('usage: node command-contract.mjs COMMAND_HOST');
    process.exit(2);
  }
  const here = dirname(fileURLToPath(import.meta.url));
  const page = pageCommandNames(readFileSync(join(here, '../src/lib/commands.ts'), 'utf8'));
  const native = execFileSync(host, ['--list-commands'], { encoding: 'utf8' })
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  const problems = compareCommandNames(page, native);
  if (problems.length) {
    for (const p of problems) console.error(p);
    process.exit(1);
  }
  console.log(`the page's ${page.length} commands and the native table's ${native.length} agree`);
}
