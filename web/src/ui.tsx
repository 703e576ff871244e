import type { ComponentChildren, RefObject } from 'preact';
import { createContext } from 'preact';
import { useContext, useLayoutEffect, useRef, useState } from 'preact/hooks';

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
 * value that is present (a result arriving, an error text set).
 */
export function useShowOnAppear(ref: RefObject<HTMLElement>, key: unknown): void {
  useLayoutEffect(() => {
    if (key === null || key === undefined || key === false || key === '') return;
    if (ref.current) showAppeared(ref.current);
  }, [key]);
}

/**
 * An error box; its text is whatever the command answered, shown as text.
 * With `reveal`, each new text takes the focus and is scrolled into view:
 * errors of actions stand below the form that caused them, often below the
 * fold.
 */
export function ErrorBox({ children, reveal = false }: { children: ComponentChildren; reveal?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useShowOnAppear(ref, reveal ? (typeof children === 'string' ? children : true) : null);
  return (
    <div class="error-box" role="alert" ref={ref} tabIndex={reveal ? -1 : undefined}>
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

/**
 * A path on one line that, when too long, is cut in the middle: the start
 * gives way first, the last component always shows. The whole path is the
 * hover text and what a selection copies.
 */
export function MiddlePath({ path, class: extra }: { path: string; class?: string }) {
  const [head, tail] = splitLastComponent(path);
  return (
    <span class={`path path-middle${extra ? ` ${extra}` : ''}`} title={path}>
      <span class="path-head">{head}</span>
      <span class="path-tail">{tail}</span>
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
