import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { checkDist } from '../scripts/dist-rules.mjs';
import { refuseFileDrops } from '../src/lib/drops';

const JS = 'assets/index-a1B2c3D4.js';
const CSS = 'assets/index-e5F6g7H8.css';
const FONT = 'assets/inter-latin-variable-Dx4kXJAl.woff2';
const LOGO = 'assets/tarvix-logo-Cuinq2WJ.svg';
const LIGHT = 'assets/tarvix-logo-light-CpGlpXJ4.svg';

const page = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Tarvix Studio</title>
    <script type="module" crossorigin src="/${JS}"></script>
    <link rel="stylesheet" crossorigin href="/${CSS}">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;

const logo = (fill: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 223.42 67" role="img" aria-label="Tarvix"><g fill="${fill}"><path d="M0 0h1v1z"/></g></svg>`;

function good(): Record<string, string | Buffer> {
  return {
    'index.html': page,
    [JS]: `const a="/${LOGO}",b="/${LIGHT}";document.getElementById("root").textContent=a+b;`,
    [CSS]: `@font-face{src:url(/${FONT})}:root{--ink:#111}`,
    [FONT]: Buffer.concat([Buffer.from('wOF2'), Buffer.alloc(16)]),
    [LOGO]: logo('#572b2f'),
    [LIGHT]: logo('#fbf7f1'),
  };
}

const dirs: string[] = [];
afterEach(() => {
  for (const d of dirs.splice(0)) rmSync(d, { recursive: true, force: true });
});

function build(files: Record<string, string | Buffer>): string {
  const dir = mkdtempSync(join(tmpdir(), 'tarvix-dist-'));
  dirs.push(dir);
  for (const [name, body] of Object.entries(files)) {
    mkdirSync(join(dir, name, '..'), { recursive: true });
    writeFileSync(join(dir, name), body);
  }
  return dir;
}

describe('the build check', () => {
  it('passes the six assets as they must be', () => {
    expect(checkDist(build(good()))).toEqual([]);
  });

  it.each<[string, (f: Record<string, string | Buffer>) => void, RegExp]>([
    ['an extra chunk', (f) => (f['assets/index-zzzzzzzz.js'] = 'x'), /expected one script/],
    ['a source map', (f) => (f[`${JS}.map`] = '{}'), /unexpected file/],
    ['a missing light logo', (f) => delete f[LIGHT], /expected one light logo, found 0/],
    ['a second font', (f) => (f['assets/inter-latin-ext-wght-normal-abcdefgh.woff2'] = 'x'), /unexpected file/],
    ['a tag with a dash', (f) => ((f['assets/index-a1B2-3D4.js'] = f[JS]), delete f[JS]), /unexpected file/],
    ['innerHTML in the bundle', (f) => (f[JS] += 'x.innerHTML=y;'), /innerHTML/],
    ['eval in the bundle', (f) => (f[JS] += 'eval (s);'), /eval\(/],
    ['new Function in the bundle', (f) => (f[JS] += 'new Function("a")'), /new Function/],
    ['console logging in the bundle', (f) => (f[JS] += 'console.log(token)'), /console logging/],
    ['browser storage in the bundle', (f) => (f[JS] += 'localStorage.setItem("t",t)'), /browser storage/],
    ['an inline script in the page', (f) => (f['index.html'] = page.replace('</body>', '<script>x()</script></body>')), /exactly one script/],
    ['an inline style in the page', (f) => (f['index.html'] = page.replace('</head>', '<style>a{}</style></head>')), /inline style/],
    ['a script without crossorigin', (f) => (f['index.html'] = page.replace(' crossorigin src', ' src')), /module script/],
    ['another title', (f) => (f['index.html'] = page.replace('Tarvix Studio', 'Tarvix')), /title/],
    ['an inlined data: font', (f) => (f[CSS] = `@font-face{src:url(data:font/woff2;base64,AAAA)} /${FONT}`), /data:/],
    ['a font that is not WOFF2', (f) => (f[FONT] = 'wOFF'), /not WOFF2/],
    ['a logo of the wrong colour', (f) => (f[LOGO] = logo('#000000')), /not filled with #572b2f/],
    ['a bundle that does not use the logos', (f) => (f[JS] = 'void 0'), /does not refer to the logo/],
  ])('fails on %s', (_name, spoil, problem) => {
    const files = good();
    spoil(files);
    const problems = checkDist(build(files));
    expect(problems.some((p) => problem.test(p)), problems.join('\n')).toBe(true);
  });
});

describe('file drops', () => {
  it('are cancelled for the whole document', () => {
    refuseFileDrops(document);
    for (const type of ['dragenter', 'dragover', 'drop']) {
      const e = new Event(type, { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      expect(e.defaultPrevented, type).toBe(true);
    }
  });
});
