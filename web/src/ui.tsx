import type { ComponentChildren } from 'preact';
import { createContext } from 'preact';
import { useContext, useLayoutEffect, useRef, useState } from 'preact/hooks';

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role={label ? 'status' : undefined} aria-label={label} aria-hidden={label ? undefined : 'true'} />;
}

/** An error box; its text is whatever the command answered, shown as text. */
export function ErrorBox({ children }: { children: ComponentChildren }) {
  return (
    <div class="error-box" role="alert">
      {children}
    </div>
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
