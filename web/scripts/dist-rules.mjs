// Rules the built front end must keep. The native shell embeds exactly these
// six files and serves them under a policy that only allows this shape, so any
// drift (an extra chunk, an inlined asset, a source map, raw-HTML writes) must
// stop the build rather than surface as a blank window later.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

const TAG = '[A-Za-z0-9]{8}';

export const ASSET_KINDS = [
  { kind: 'page', pattern: /^index\.html$/ },
  { kind: 'script', pattern: new RegExp(`^assets/index-${TAG}\\.js$`) },
  { kind: 'stylesheet', pattern: new RegExp(`^assets/index-${TAG}\\.css$`) },
  { kind: 'font', pattern: new RegExp(`^assets/inter-latin-variable-${TAG}\\.woff2$`) },
  { kind: 'logo', pattern: new RegExp(`^assets/tarvix-logo-${TAG}\\.svg$`) },
  { kind: 'light logo', pattern: new RegExp(`^assets/tarvix-logo-light-${TAG}\\.svg$`) },
];

// Ways of turning text into markup or code. None of them may appear in the
// bundle: outside text (titles, names, paths, error details) is only ever
// rendered as text.
export const FORBIDDEN_IN_BUNDLE = [
  { what: 'innerHTML', pattern: /innerHTML/ },
  { what: 'outerHTML', pattern: /outerHTML/ },
  { what: 'insertAdjacentHTML', pattern: /insertAdjacentHTML/ },
  { what: 'document.write', pattern: /document\.write/ },
  { what: 'eval(', pattern: /\beval\s*\(/ },
  { what: 'new Function', pattern: /new\s+Function\b/ },
  { what: 'a source map reference', pattern: /sourceMappingURL/ },
  // The page logs nothing, so no phone number, code or token can reach a log.
  { what: 'console logging', pattern: /\bconsole\./ },
  // Everything the page shows comes from the native side; it stores nothing.
  { what: 'browser storage', pattern: /\b(localStorage|sessionStorage|indexedDB)\b/ },
];

function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const full = join(d, name);
      if (statSync(full).isDirectory()) walk(full);
      else out.push(relative(dir, full).split(sep).join('/'));
    }
  };
  walk(dir);
  return out.sort();
}

function count(text, re) {
  return (text.match(new RegExp(re.source, re.flags.includes('g') ? re.flags : re.flags + 'g')) ?? []).length;
}

/** Returns a list of problems; empty when the build is as it must be. */
export function checkDist(dir) {
  const problems = [];
  let files;
  try {
    files = listFiles(dir);
  } catch (e) {
    return [`cannot list ${dir}: ${e.message}`];
  }

  const byKind = {};
  for (const file of files) {
    const kinds = ASSET_KINDS.filter((k) => k.pattern.test(file));
    if (kinds.length === 0) {
      problems.push(`unexpected file: ${file}`);
      continue;
    }
    for (const k of kinds) (byKind[k.kind] ??= []).push(file);
  }
  for (const k of ASSET_KINDS) {
    const found = byKind[k.kind] ?? [];
    if (found.length !== 1) problems.push(`expected one ${k.kind}, found ${found.length}`);
  }
  if (files.length !== ASSET_KINDS.length) {
    problems.push(`expected ${ASSET_KINDS.length} files, found ${files.length}`);
  }
  if (problems.length) return problems;

  const read = (kind) => readFileSync(join(dir, byKind[kind][0]), 'utf8');
  const script = byKind['script'][0];
  const css = byKind['stylesheet'][0];

  // The page.
  const html = read('page');
  const need = [
    [/^<!doctype html>/i, 'a doctype'],
    [/<html lang="en">/, 'lang "en"'],
    [/<meta charset="UTF-8"\s*\/?>/, 'the UTF-8 charset'],
    [/<meta name="viewport" content="width=device-width, initial-scale=1\.0"\s*\/?>/, 'the viewport'],
    [/<title>Tarvix Studio<\/title>/, 'the title "Tarvix Studio"'],
    [new RegExp(`<script type="module" crossorigin src="/${script.replace(/\./g, '\\.')}"></script>`), 'the module script with crossorigin'],
    [new RegExp(`<link rel="stylesheet" crossorigin href="/${css.replace(/\./g, '\\.')}"\\s*/?>`), 'the stylesheet with crossorigin'],
    [/<body>\s*<div id="root"><\/div>\s*<\/body>/, 'a body holding only an empty #root'],
  ];
  for (const [re, what] of need) if (!re.test(html)) problems.push(`index.html lacks ${what}`);
  if (count(html, /<script\b/i) !== 1) problems.push('index.html must hold exactly one script element');
  if (count(html, /<link\b/i) !== 1) problems.push('index.html must hold exactly one link element');
  if (/<style\b/i.test(html)) problems.push('index.html holds an inline style element');
  if (/\son[a-z]+\s*=/i.test(html)) problems.push('index.html holds an inline event handler');

  // The bundle.
  const js = read('script');
  for (const f of FORBIDDEN_IN_BUNDLE) {
    if (f.pattern.test(js)) problems.push(`bundle contains ${f.what}`);
  }
  if (/\bimport\s*\(/.test(js)) problems.push('bundle loads code dynamically');
  for (const kind of ['logo', 'light logo']) {
    if (!js.includes(`/${byKind[kind][0]}`)) problems.push(`bundle does not refer to the ${kind}`);
  }

  // The stylesheet: tokens in place and the font referenced as a file.
  const style = read('stylesheet');
  if (!style.includes(`/${byKind['font'][0]}`)) problems.push('stylesheet does not refer to the font file');
  if (/url\(\s*["']?data:/i.test(style)) problems.push('stylesheet inlines a data: asset');
  if (/sourceMappingURL/.test(style)) problems.push('stylesheet contains a source map reference');

  // The font is a real WOFF2 file.
  const font = readFileSync(join(dir, byKind['font'][0]));
  if (font.subarray(0, 4).toString('latin1') !== 'wOF2') problems.push('font is not WOFF2');

  // The wordmarks.
  for (const [kind, fill] of [['logo', '#572b2f'], ['light logo', '#fbf7f1']]) {
    const svg = read(kind);
    if (!svg.includes('viewBox="0 0 223.42 67"')) problems.push(`${kind} lacks its view box`);
    if (!svg.includes('aria-label="Tarvix"')) problems.push(`${kind} lacks its label`);
    if (!svg.includes(`fill="${fill}"`)) problems.push(`${kind} is not filled with ${fill}`);
    if (/<script\b|\son[a-z]+\s*=/i.test(svg)) problems.push(`${kind} holds script`);
  }
  return problems;
}
