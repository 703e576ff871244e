import type { ComponentChildren } from 'preact';
import { createContext } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';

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
  useEffect(() => {
    noRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        pending.answer(false);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [pending]);
  return (
    <div class="modal-backdrop">
      <div class="modal" role="alertdialog" aria-modal="true" aria-labelledby="confirm-question">
        <p id="confirm-question">{pending.question}</p>
        <div class="row modal-actions">
          <button type="button" class="btn" ref={noRef} onClick={() => pending.answer(false)}>
            No
          </button>
          <button type="button" class="btn btn-primary" onClick={() => pending.answer(true)}>
            Yes
          </button>
        </div>
      </div>
    </div>
  );
}
