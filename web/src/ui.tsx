import type { ComponentChildren, RefObject } from 'preact';
import { createContext } from 'preact';
import type { MutableRef } from 'preact/hooks';
import { useContext, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role={label ? 'status' : undefined} aria-label={label} aria-hidden={label ? undefined : 'true'} />;
}

/** Whether the user asked the system for less motion. */
export function reducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** Room kept around an element brought into view, so it does not touch the pane's edges. */
const VIEW_MARGIN = 12;

/**
 * Scrolls the content pane just enough that `el` is wholly in view above the
 * screen's sticky action bar (its top first when it is taller than the
 * room). Smooth unless the user asked for less motion.
 */
export function scrollIntoPane(el: HTMLElement): void {
  const pane = el.closest('.content') as HTMLElement | null;
  if (!pane) {
    el.scrollIntoView({ block: 'nearest' });
    return;
  }
  const view = pane.getBoundingClientRect();
  const box = el.getBoundingClientRect();
  const bar = pane.querySelector('.actions-bar') as HTMLElement | null;
  const covered = bar && !bar.contains(el) ? bar.getBoundingClientRect().height : 0;
  const top = view.top + VIEW_MARGIN;
  const bottom = view.bottom - covered - VIEW_MARGIN;
  let delta = 0;
  if (box.top < top || box.height > bottom - top) delta = box.top - top;
  else if (box.bottom > bottom) delta = box.bottom - bottom;
  if (delta === 0) return;
  if (typeof pane.scrollBy === 'function') {
    pane.scrollBy({ top: delta, behavior: reducedMotion() ? 'auto' : 'smooth' });
  } else {
    pane.scrollTop += delta;
  }
}

/**
 * Runs `reveal` once the page has the keyboard focus: at once when it has
 * it, else when the window is active again (a file dialog has closed and the
 * desktop has handed the focus back), after the engine has put the focus
 * back where it was. A reveal made while another window holds the focus is
 * lost: the engine's return of the focus cuts short the scroll it began.
 * Returns what calls the wait off (for an effect's clean-up).
 */
export function whenFocused(reveal: () => void): () => void {
  if (document.hasFocus()) {
    reveal();
    return () => {};
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  const back = () => {
    timer = setTimeout(reveal, 0);
  };
  window.addEventListener('focus', back, { once: true });
  return () => {
    window.removeEventListener('focus', back);
    if (timer !== undefined) clearTimeout(timer);
  };
}

/** Gives `el` the keyboard focus without the engine's own jump to it. */
export function focusQuietly(el: HTMLElement): void {
  if (!el.hasAttribute('tabindex') && el.tabIndex < 0) el.setAttribute('tabindex', '-1');
  el.focus({ preventScroll: true });
}

/**
 * Brings an element that has just appeared (an alert, a result) to the
 * user: focus on it (on its heading when it has one) and scrolled into view.
 */
export function showAppeared(el: HTMLElement): void {
  const heading = el.matches('[role="alert"], h1, h2') ? el : (el.querySelector('h2') as HTMLElement | null);
  focusQuietly(heading ?? el);
  scrollIntoPane(el);
}

/**
 * Shows the element of `ref` with `showAppeared` whenever `key` changes to a
 * value that is present (a result arriving, an error text set), once the
 * page has the focus (see `whenFocused`).
 */
export function useShowOnAppear(ref: RefObject<HTMLElement>, key: unknown): void {
  useLayoutEffect(() => {
    if (key === null || key === undefined || key === false || key === '') return;
    return whenFocused(() => {
      if (ref.current) showAppeared(ref.current);
    });
  }, [key]);
}

/**
 * For the line that shows a chosen value (a folder): each time the value
 * changes to another that is set, the line is scrolled into view above the
 * action bar, where a choice near the foot of a form would otherwise land
 * under it, once the page has the focus back from the dialog that chose it
 * (see `whenFocused`). The focus stays on the button that chose it. A view
 * drawn again with the same value is left where the view put it.
 */
export function useRevealChosen(value: string): MutableRef<HTMLElement | null> {
  const ref = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (value === '') return;
    return whenFocused(() => {
      if (ref.current) scrollIntoPane(ref.current);
    });
  }, [value]);
  return ref;
}

/**
 * Marks the screen's sticky action bar with `is-over` while content lies
 * beneath it (the bar's screen runs on below the pane's foot), so that the
 * bar draws a rule along its top and a line cut by it reads as going on.
 */
export function useActionsBarRule(pane: RefObject<HTMLElement>): void {
  useEffect(() => {
    const el = pane.current;
    if (!el) return;
    let frame = 0;
    const update = () => {
      frame = 0;
      const bar = el.querySelector('.actions-bar');
      const holder = bar?.parentElement;
      if (!bar || !holder) return;
      // A sticky bar stays inside its screen, at the screen's foot when not stuck.
      const over = holder.getBoundingClientRect().bottom > el.getBoundingClientRect().bottom + 0.5;
      bar.classList.toggle('is-over', over);
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    el.addEventListener('scroll', soon, { passive: true });
    const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(soon) : null;
    resized?.observe(el);
    if (el.firstElementChild) resized?.observe(el.firstElementChild);
    const changed = typeof MutationObserver === 'function' ? new MutationObserver(soon) : null;
    changed?.observe(el, { childList: true, subtree: true, characterData: true });
    update();
    return () => {
      if (frame) cancelAnimationFrame(frame);
      el.removeEventListener('scroll', soon);
      resized?.disconnect();
      changed?.disconnect();
    };
  }, []);
}

/**
 * Whether an error read from what a screen loads and then follows (a job's
 * status, the upload's statistics) is brought into view (`ErrorBox reveal`).
 * The text it held when the screen's first value came (`loaded`) is what the
 * user arrived at: it is read where it stands, and the pane is not moved to
 * it. A text that comes after that (the job failing while the screen is
 * shown, or the same text again once it had gone) is.
 */
export function useLateError(text: string | null | undefined, loaded: boolean): boolean {
  // undefined: nothing loaded yet; null: no text is the arrival's any more.
  const arrival = useRef<string | null | undefined>(undefined);
  if (loaded && arrival.current === undefined) arrival.current = text || null;
  else if (arrival.current && text !== arrival.current) arrival.current = null;
  return loaded && !!text && text !== arrival.current;
}

/**
 * An error box; its text is whatever the command answered, shown as text.
 * With `reveal`, each new text takes the focus and is scrolled into view
 * above the screen's action bar: errors of actions stand below the form
 * that caused them, often below the fold, while the button that caused
 * them stays in the bar. Every box of an action's answer reveals; a box of
 * what the user found on arriving does not (see `useLateError`). A number
 * counts the failures the box has shown: each new one comes into view, the
 * same text again included (the same refusal of the same button, pressed
 * again after the user scrolled away from it).
 */
export function ErrorBox({ children, reveal = false }: { children: ComponentChildren; reveal?: boolean | number }) {
  const ref = useRef<HTMLDivElement>(null);
  const text = typeof children === 'string' ? children : true;
  useShowOnAppear(ref, reveal === false || reveal === 0 ? null : reveal === true ? text : `${reveal}`);
  return (
    <div class="error-box" role="alert" ref={ref} tabIndex={reveal !== false && reveal !== 0 ? -1 : undefined}>
      {children}
    </div>
  );
}

/**
 * A job screen's views (form, progress, result) replace each other in place
 * as its status moves on. When the view changes after the first one, the
 * pane goes back to the top and the focus, unless the user has taken it
 * outside the screen, goes to the new view's heading.
 */
export function useViewFocus(view: string, section: RefObject<HTMLElement>): void {
  const shown = useRef<string | null>(null);
  useLayoutEffect(() => {
    const before = shown.current;
    shown.current = view;
    if (before === null || before === view) return;
    const el = section.current;
    if (!el) return;
    const pane = el.closest('.content') as HTMLElement | null;
    if (pane) pane.scrollTop = 0;
    const screen = (el.closest('.screen') as HTMLElement | null) ?? el;
    const active = document.activeElement;
    if (!focusIsIdle() && !(active && screen.contains(active))) return;
    const heading = el.querySelector('h1') as HTMLElement | null;
    if (heading) focusQuietly(heading);
  }, [view]);
}

/** A status note drawn as a notice (a stopped job), announced politely. */
export function Notice({ children }: { children: ComponentChildren }) {
  return (
    <div class="notice" role="status">
      <NoticeIcon />
      <div class="notice-text">{children}</div>
    </div>
  );
}

/** The round "i" of a notice. */
function NoticeIcon() {
  return (
    <svg class="notice-icon" viewBox="0 0 20 20" width="18" height="18" aria-hidden="true" focusable="false">
      <circle cx="10" cy="10" r="7.5" />
      <path d="M10 9v4.6M10 6.4h.01" />
    </svg>
  );
}

/** The warning sign that goes with the error colour: a heading that reports something not done. */
export function WarningIcon() {
  return (
    <svg class="warning-icon" viewBox="0 0 20 20" width="18" height="18" aria-hidden="true" focusable="false">
      <path d="M10 3.2 17.4 16H2.6z" />
      <path d="M10 8.2v3.6M10 13.9h.01" />
    </svg>
  );
}

/** A path shown whole on hover, selectable. */
export function PathText({ path, class: extra }: { path: string; class?: string }) {
  return (
    <span class={`path${extra ? ` ${extra}` : ''}`} title={path}>
      {path}
    </span>
  );
}

/**
 * Splits a path before the separator of its last component (the part that
 * names the card or folder), which keeps any trailing separators.
 */
export function splitLastComponent(path: string): [string, string] {
  const m = /^(.*?)([\\/]?[^\\/]+[\\/]*)$/.exec(path);
  return m ? [m[1], m[2]] : ['', path];
}

/** A path's components, each with the separators before it; trailing separators stay with the last. */
export function pathComponents(path: string): string[] {
  const parts = path.match(/[\\/]*[^\\/]+/g);
  if (!parts) return [path];
  parts[parts.length - 1] += path.slice(parts.join('').length);
  return parts;
}

/** The pieces of a path for the middle cut, in the order they are drawn. */
export interface PathPieces {
  /** Gives way first. */
  head: string;
  /** Where the path parts from the others shown with it; kept before anything else. */
  key: string;
  /** What lies between the key and the last component; gives way first too. */
  mid: string;
  /** The last component; kept whole while there is room. */
  tail: string;
}

/**
 * Splits `path` for the middle cut. On its own, the last component is kept
 * and everything before it gives way. Shown together with `others` (the
 * other lines of a list, whose paths often share their start and their end,
 * such as one backup folder on two drives), the component at which it parts
 * from the line most like it is kept as well, so the lines still read apart;
 * what they share before and after it gives way.
 */
export function pathPieces(path: string, others: readonly string[] = []): PathPieces {
  const [head, tail] = splitLastComponent(path);
  const parts = pathComponents(path);
  const last = parts.length - 1;
  let at = -1;
  for (const other of others) {
    if (other === path) continue;
    const theirs = pathComponents(other);
    let same = 0;
    while (same < parts.length && same < theirs.length && parts[same] === theirs[same]) same++;
    at = Math.max(at, same);
  }
  if (at < 0 || at >= last) return { head, key: '', mid: '', tail };
  return {
    head: parts.slice(0, at).join(''),
    key: parts[at],
    mid: parts.slice(at + 1, last).join(''),
    tail: parts[last],
  };
}

/** Measures text in a given CSS font; null where the engine cannot (no canvas). */
let measurer: CanvasRenderingContext2D | null | undefined;
function textWidth(font: string, text: string): number | null {
  if (measurer === undefined) {
    try {
      measurer = document.createElement('canvas').getContext('2d');
    } catch {
      measurer = null;
    }
  }
  if (!measurer) return null;
  measurer.font = font;
  return measurer.measureText(text).width;
}

const ELLIPSIS = '\u2026';

/**
 * The width of the longest start of `text`, blanks at its end left out,
 * that fits `room` followed by an ellipsis. The two are measured apart, as
 * the engine places them: no kerning between the last glyph and the
 * ellipsis.
 */
function fittedStart(font: string, text: string, room: number): number {
  const ellipsis = textWidth(font, ELLIPSIS) ?? Infinity;
  const width = (n: number) => (textWidth(font, text.slice(0, n).trimEnd()) ?? Infinity) + ellipsis;
  // Widths summed and subtracted in floating point: what fits exactly, fits.
  room += 1e-3;
  if (width(0) > room) return 0;
  let lo = 0;
  let hi = text.length - 1;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (width(mid) <= room) lo = mid;
    else hi = mid - 1;
  }
  return width(lo);
}

/** Where each grapheme of `text` starts (code points where the engine cannot tell). */
function graphemeStarts(text: string): number[] {
  const Segmenter = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (Segmenter) return [...new Segmenter(undefined, { granularity: 'grapheme' }).segment(text)].map((g) => g.index);
  const starts: number[] = [];
  let at = 0;
  for (const ch of text) {
    starts.push(at);
    at += ch.length;
  }
  return starts;
}

/**
 * Where a name too long for its `room` is cut in its middle: the index its
 * kept end starts at, the longest end (whole graphemes) that fits half of
 * what the ellipsis leaves, so that its start and its end both show; the
 * name's length when no end fits. The end starts at no blank, as the start
 * ends at none: a line's blank at its edge is not drawn, and the ellipsis
 * stands between two words' letters.
 */
export function middleCutAt(text: string, room: number, width: (text: string) => number, ellipsis: number): number {
  const half = (room - ellipsis) / 2;
  const starts = graphemeStarts(text).filter((i) => i > 0);
  // Ends grow as their start falls: the first start whose end fits.
  let lo = 0;
  let hi = starts.length;
  while (lo < hi) {
    const m = Math.floor((lo + hi) / 2);
    if (width(text.slice(starts[m])) <= half) hi = m;
    else lo = m + 1;
  }
  while (lo < starts.length && /^\s+$/u.test(text.slice(starts[lo], starts[lo + 1] ?? text.length))) lo++;
  return lo < starts.length ? starts[lo] : text.length;
}

/**
 * Lays out a path cut in the middle (`MiddlePath`) in the room its line
 * gives it. What gives way first: the start and the folders between the
 * kept parts, each down to its ellipsis. The kept parts, the last component
 * and the part that tells the line from its neighbours, share what is
 * left: the shorter shows whole, the longer is cut: the part that tells
 * the line apart at its end, the last component in its middle, keeping its
 * end (where names such as cards' numbers differ), the pieces before it
 * then given way whole, so that the line holds one ellipsis. Answers the
 * index at which the last component is to be cut in its middle (its length
 * when it is not), for `MiddlePath` to draw it in two; the widths fit the
 * cut already drawn.
 * Each piece that gives way is sized to what it still shows (its start,
 * blanks at the end left out, and the ellipsis), so the pieces meet: the
 * engine's own cut keeps the room of the glyph it dropped, a gap before the
 * next piece. The pieces' text stays whole, for the selection and assistive
 * technology. Without a way to measure text the stylesheet's cut stands.
 */
export function fitCutPath(path: HTMLElement): number | null {
  const piece = (name: string) => path.querySelector<HTMLElement>(`.path-${name}`);
  const [head, key, mid, tail] = ['head', 'key', 'mid', 'tail'].map(piece);
  const tailStart = piece('tail-start');
  const pieces = [head, key, mid, tail].filter((p): p is HTMLElement => p !== null);
  for (const p of [...pieces, tailStart]) {
    p?.style.removeProperty('flex');
    p?.style.removeProperty('width');
  }
  const tailText = tail?.textContent ?? '';
  if (!pieces.some((p) => p.scrollWidth > p.clientWidth) && !tail?.classList.contains('is-split')) return null;
  const style = getComputedStyle(path);
  const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const ellipsis = textWidth(font, ELLIPSIS);
  if (ellipsis === null) return null;
  const measure = (text: string) => textWidth(font, text) ?? 0;
  const full = new Map(pieces.map((p) => [p, measure(p.textContent ?? '')]));
  const give = new Map(full);
  // A hair short of the line, for what the measure and the engine round apart.
  let excess = [...give.values()].reduce((a, b) => a + b, 0) - (path.getBoundingClientRect().width - 1);
  const yield_ = (p: HTMLElement | null, floor: (p: HTMLElement) => number) => {
    if (!p || excess <= 0) return;
    const w = give.get(p) ?? 0;
    const cut = Math.min(excess, Math.max(0, w - floor(p)));
    give.set(p, w - cut);
    excess -= cut;
  };
  // Down to its ellipsis, and the pixel of slack it is drawn with (below).
  const toEllipsis = (p: HTMLElement) => Math.min(full.get(p) ?? 0, ellipsis + 1);
  yield_(head, toEllipsis);
  yield_(mid, toEllipsis);
  const kept = [key, tail].filter((p): p is HTMLElement => p !== null);
  const keptWidth = () => kept.reduce((a, p) => a + (full.get(p) ?? 0), 0);
  // The kept parts need room for some of their text and an ellipsis each;
  // short of that the other ellipses go first.
  if (keptWidth() - excess < kept.length * 2 * (ellipsis + 1)) {
    yield_(head, () => 0);
    yield_(mid, () => 0);
  }
  let cutAt = tailText.length;
  if (excess > 0 && tail) {
    // The part that tells the line apart and the last component share what
    // is left: the shorter shows whole, the longer is cut.
    const room = Math.max(0, keptWidth() - excess);
    const k = key ? (full.get(key) ?? 0) : 0;
    const t = full.get(tail) ?? 0;
    const half = room / 2;
    let [kw, tw] = k <= half ? [k, room - k] : t <= half ? [room - t, t] : [half, half];
    if (tw < t) {
      // Cut in its middle, the last component holds the line's one
      // ellipsis: the pieces before it give up theirs.
      for (const p of [head, mid]) {
        if (!p) continue;
        tw += give.get(p) ?? 0;
        give.set(p, 0);
      }
      tw = Math.min(tw, t);
      if (tw < t) cutAt = middleCutAt(tailText, tw - 1, measure, ellipsis);
    }
    if (key) give.set(key, kw);
    give.set(tail, tw);
    excess = 0;
  }
  const split = tail !== null && tailStart !== null && cutAt < tailText.length;
  for (const p of pieces) {
    p.style.flex = '0 0 auto';
    const room = give.get(p) ?? 0;
    if (room >= (full.get(p) ?? 0)) continue;
    if (p === tail && split) {
      // The start gives way, before the end kept whole.
      const drawnCut = tailStart.textContent?.length ?? tailText.length;
      if (drawnCut !== cutAt) continue;
      const endWidth = measure(tailText.slice(cutAt));
      const width = fittedStart(font, tailText.slice(0, cutAt), room - endWidth - 1);
      tailStart.style.flex = '0 0 auto';
      tailStart.style.width = `${width === 0 ? 0 : width + 1}px`;
      continue;
    }
    // A pixel of slack: the engine must not drop one glyph more than measured.
    const width = fittedStart(font, p.textContent ?? '', room - 1);
    p.style.width = `${width === 0 ? 0 : width + 1}px`;
  }
  return cutAt;
}

/**
 * Keeps a cut path fitted (`fitCutPath`) as its room changes and once the
 * page's font has loaded; `cut` hears where the last component is to be cut
 * in its middle, and the fit runs again once that is drawn (`drawn`).
 */
function useFittedCut(ref: RefObject<HTMLElement>, path: string, drawn: number, cut: (at: number) => void): void {
  const latest = useRef(cut);
  latest.current = cut;
  useLayoutEffect(() => {
    const el = ref.current;
    const room = el?.parentElement;
    if (!el || !room) return;
    const fit = () => {
      if (!el.isConnected) return;
      const at = fitCutPath(el);
      if (at !== null) latest.current(at);
    };
    fit();
    let observer: ResizeObserver | null = null;
    if (typeof ResizeObserver === 'function') {
      observer = new ResizeObserver(fit);
      observer.observe(room);
    }
    // A line sized by its own text (a button's label) keeps the width of
    // its fitted pieces when the window grows, so its box, and what the
    // observer sees, stays as it was: the window's size says when to fit
    // it again.
    window.addEventListener('resize', fit);
    const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
    let live = true;
    fonts?.ready.then(() => live && fit(), () => {});
    return () => {
      live = false;
      observer?.disconnect();
      window.removeEventListener('resize', fit);
    };
  }, [path, drawn]);
}

/**
 * A path on one line that, when too long, is cut in the middle: the start
 * gives way first, the last component always shows, and when it is too long
 * itself, its start and its end show around one ellipsis. With `among` (the
 * paths of the lines shown with it) the part that tells it from those
 * lines shows too. The whole path is the hover text and what a selection
 * copies.
 */
export function MiddlePath({
  path,
  among,
  class: extra,
  lineRef,
}: {
  path: string;
  among?: readonly string[];
  class?: string;
  /** Also set to the line's element (for `useRevealChosen`). */
  lineRef?: MutableRef<HTMLElement | null>;
}) {
  const ref = useRef<HTMLSpanElement>(null);
  const { head, key, mid, tail } = pathPieces(path, among);
  // Where the last component is cut in its middle, as the last fit found.
  const [cut, setCut] = useState<{ tail: string; at: number } | null>(null);
  const at = cut && cut.tail === tail && cut.at > 0 && cut.at < tail.length ? cut.at : tail.length;
  useFittedCut(ref, `${head}\n${key}\n${mid}\n${tail}`, at, (next) => {
    if (next !== at) setCut({ tail, at: next });
  });
  return (
    <span
      class={`path path-middle${extra ? ` ${extra}` : ''}`}
      title={path}
      ref={(el) => {
        ref.current = el;
        if (lineRef) lineRef.current = el;
      }}
    >
      <span class="path-head">{head}</span>
      <span class="path-keep">
        {key !== '' && <span class="path-key">{key}</span>}
        <span class="path-rest">
          {mid !== '' && <span class="path-mid">{mid}</span>}
          <span class={`path-tail${at < tail.length ? ' is-split' : ''}`}>
            <span class="path-tail-start">{tail.slice(0, at)}</span>
            {at < tail.length && <span class="path-tail-end">{tail.slice(at)}</span>}
          </span>
        </span>
      </span>
    </span>
  );
}

/**
 * Splits `text` around the places where one of `paths` stands in it
 * (longer paths first), for drawing those places with the middle cut.
 */
export function splitAtPaths(text: string, paths: string[]): Array<{ text: string; path: boolean }> {
  const wanted = [...new Set(paths.filter((p) => p.length > 1))].sort((a, b) => b.length - a.length);
  const out: Array<{ text: string; path: boolean }> = [];
  let rest = text;
  while (rest !== '') {
    let at = -1;
    let found = '';
    for (const p of wanted) {
      const i = rest.indexOf(p);
      if (i >= 0 && (at < 0 || i < at)) {
        at = i;
        found = p;
      }
    }
    if (at < 0) {
      out.push({ text: rest, path: false });
      break;
    }
    if (at > 0) out.push({ text: rest.slice(0, at), path: false });
    out.push({ text: found, path: true });
    rest = rest.slice(at + found.length);
  }
  return out;
}

/**
 * A sentence that names folders: each of `paths` in it is cut in the middle
 * on its own line when too long, the rest is text as it is. The whole
 * sentence is what a selection copies.
 */
export function TextWithPaths({ text, paths }: { text: string; paths: string[] }) {
  return (
    <>
      {splitAtPaths(text, paths).map((piece, i) =>
        piece.path ? <MiddlePath key={i} path={piece.text} class="path-inline" /> : piece.text,
      )}
    </>
  );
}

/**
 * Words that name one path (`path`, standing in `text`), on one line: the
 * words show whole and keep their room, the path gives way in its middle
 * (`MiddlePath`) to what they leave, and takes no more than it needs, so
 * the words follow it. Its room comes from the line, not from its own
 * length. In a column too narrow for the words beside any path (the rail)
 * the stylesheet lets the line wrap instead: the path, when cut, on a line
 * of its own.
 */
export function PathInWords({ text, path, class: extra }: { text: string; path: string; class?: string }) {
  const at = path === '' ? -1 : text.indexOf(path);
  const cls = `path-words${extra ? ` ${extra}` : ''}`;
  if (at < 0) return <span class={cls}>{text}</span>;
  const before = text.slice(0, at).trimEnd();
  const after = text.slice(at + path.length).trimStart();
  return (
    <span class={cls}>
      {before !== '' && <span class="path-words-text">{before}</span>}
      {before !== '' && ' '}
      <MiddlePath path={path} class="path-inline" />
      {after !== '' && ' '}
      {after !== '' && <span class="path-words-text">{after}</span>}
    </span>
  );
}

/** A check box drawn in the page's style; the real input stays on top, unseen, for pointer and keyboard. */
export function Check({
  checked,
  disabled,
  onChange,
  children,
}: {
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
  children: ComponentChildren;
}) {
  return (
    <label class="check">
      <span class="check-control">
        <input
          type="checkbox"
          checked={checked}
          disabled={disabled}
          onChange={(e) => onChange(e.currentTarget.checked)}
        />
        <span class="check-box" aria-hidden="true" />
      </span>
      <span>{children}</span>
    </label>
  );
}

/** A radio button drawn in the page's style; the real input stays on top, unseen, for pointer and keyboard. */
export function Radio({
  name,
  checked,
  disabled,
  onChange,
  class: extra,
  children,
}: {
  name: string;
  checked: boolean;
  disabled?: boolean;
  onChange: () => void;
  class?: string;
  children: ComponentChildren;
}) {
  return (
    <label class={`radio${extra ? ` ${extra}` : ''}`}>
      <span class="radio-control">
        <input type="radio" name={name} checked={checked} disabled={disabled} onChange={() => onChange()} />
        <span class="radio-dot" aria-hidden="true" />
      </span>
      <span>{children}</span>
    </label>
  );
}

/**
 * Moves the keyboard focus into a screen that has just been shown, unless
 * the screen already put it somewhere inside (a step's first field): to the
 * screen's heading, or to the screen itself while it has none.
 */
export function focusScreen(screen: HTMLElement | null): void {
  if (!screen) return;
  const active = document.activeElement;
  if (active && active !== screen && screen.contains(active)) return;
  const target = (screen.querySelector('h1') as HTMLElement | null) ?? screen;
  if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  target.focus({ preventScroll: true });
}

/** Focus that rests on nothing in particular: the document, or a screen's own frame. */
export function focusIsIdle(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || active.classList.contains('screen');
}

export function ProgressBar({
  percent,
  done = false,
  label,
  thin = false,
}: {
  percent: number;
  done?: boolean;
  label?: string;
  thin?: boolean;
}) {
  const width = Math.max(0, Math.min(100, Number.isFinite(percent) ? percent : 0));
  return (
    <div
      class={`bar${thin ? ' bar-thin' : ''}${done ? ' bar-done' : ''}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.floor(width)}
    >
      <div class="bar-fill" style={{ width: `${width}%` }} />
    </div>
  );
}

// ---- the yes/no question ----

type Ask = (question: string) => Promise<boolean>;

const ConfirmContext = createContext<Ask>(() => Promise.resolve(false));

/** Asks a yes/no question; resolves true only when the user answers yes. */
export function useConfirm(): Ask {
  return useContext(ConfirmContext);
}

interface Pending {
  question: string;
  answer: (yes: boolean) => void;
}

/**
 * A modal question drawn by the page itself: it covers the whole window, so
 * nothing else can be clicked until it is answered, and Escape answers no.
 */
export function ConfirmHost({ children }: { children: ComponentChildren }) {
  const [pending, setPending] = useState<Pending | null>(null);
  const pendingRef = useRef<Pending | null>(null);
  const askRef = useRef<Ask>((question) =>
    new Promise<boolean>((resolve) => {
      // Only one question at a time; a second one meanwhile counts as no.
      if (pendingRef.current) {
        resolve(false);
        return;
      }
      const entry: Pending = {
        question,
        answer: (yes) => {
          if (pendingRef.current !== entry) return;
          pendingRef.current = null;
          setPending(null);
          resolve(yes);
        },
      };
      pendingRef.current = entry;
      setPending(entry);
    }),
  );
  return (
    <ConfirmContext.Provider value={askRef.current}>
      {children}
      {pending && <ConfirmDialog pending={pending} />}
    </ConfirmContext.Provider>
  );
}

function ConfirmDialog({ pending }: { pending: Pending }) {
  const noRef = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    // Every question of the page is about dropping work: the safe answer
    // is the default, and focus goes back to where it was once answered.
    const before = document.activeElement as HTMLElement | null;
    noRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        pending.answer(false);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (before && before.isConnected && typeof before.focus === 'function') before.focus();
    };
  }, [pending]);
  return (
    <div class="modal-backdrop">
      <div class="modal" role="alertdialog" aria-modal="true" aria-labelledby="confirm-question">
        <p id="confirm-question">{pending.question}</p>
        <div class="row modal-actions">
          <button type="button" class="btn btn-primary" ref={noRef} onClick={() => pending.answer(false)}>
            No
          </button>
          <button type="button" class="btn btn-danger" onClick={() => pending.answer(true)}>
            Yes
          </button>
        </div>
      </div>
    </div>
  );
}
