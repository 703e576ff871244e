import { useEffect, useRef, useState } from 'preact/hooks';
import type { Unlisten } from './bridge';
import { errorText, type JobCommands } from './commands';

/**
 * The life of one view (a screen, or the shell itself). Everything a view
 * starts goes through its scope, so that once the view has gone its
 * subscriptions and timers end and late answers are dropped rather than acted
 * on.
 */
export interface Scope {
  alive(): boolean;
  /**
   * Settles as `promise` does while the view lives. Once the view has gone the
   * outcome is dropped: the returned promise never settles, so nothing after
   * an `await` runs.
   */
  guard<T>(promise: Promise<T>): Promise<T>;
  /** Keeps a subscription for the view's life; one confirmed after the end is ended at once. */
  hold(subscription: Promise<Unlisten>): void;
  /** Calls `fn` every `ms` milliseconds (first after `ms`) while the view lives. */
  every(ms: number, fn: () => void): void;
}

export interface OwnedScope extends Scope {
  end(): void;
}

export function createScope(): OwnedScope {
  let live = true;
  const enders: Array<() => void> = [];
  const stopQuietly = (stop: Unlisten) => {
    try {
      stop();
    } catch {
      // An unlisten that fails leaves nothing for the page to do.
    }
  };
  return {
    alive: () => live,
    guard<T>(promise: Promise<T>): Promise<T> {
      return new Promise<T>((resolve, reject) => {
        promise.then(
          (value) => {
            if (live) resolve(value);
          },
          (reason) => {
            if (live) reject(reason);
          },
        );
      });
    },
    hold(subscription) {
      subscription.then(
        (stop) => {
          if (live) enders.push(() => stopQuietly(stop));
          else stopQuietly(stop);
        },
        () => {
          // A subscription that could not be made is not retried.
        },
      );
    },
    every(ms, fn) {
      const id = setInterval(() => {
        if (live) fn();
      }, ms);
      enders.push(() => clearInterval(id));
    },
    end() {
      if (!live) return;
      live = false;
      for (const stop of enders.splice(0)) stop();
    },
  };
}

/** The scope of the calling component: alive from its first render until it unmounts. */
export function useScope(): Scope {
  const ref = useRef<OwnedScope | null>(null);
  if (ref.current === null) ref.current = createScope();
  const scope = ref.current;
  useEffect(() => () => scope.end(), [scope]);
  return scope;
}

/**
 * Subscribes once for the component's life. Payloads reach the latest
 * `handler` only while the component is shown.
 */
export function useSubscription<T>(
  scope: Scope,
  subscribe: (handler: (payload: T) => void) => Promise<Unlisten>,
  handler: (payload: T) => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let sub: Promise<Unlisten>;
    try {
      sub = subscribe((payload) => {
        if (scope.alive()) latest.current(payload);
      });
    } catch (e) {
      sub = Promise.reject(e);
    }
    scope.hold(sub);
    // The subscription is ended by the scope.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scope]);
}

/**
 * The busy flag and error box that most screens share: one action at a time,
 * the error cleared when the next one starts, a failure shown as its text.
 * `failures` counts them, for the error box to bring each into view
 * (`ErrorBox reveal`), the same text again included.
 */
export function useAction(scope: Scope) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [failures, setFailures] = useState(0);
  const run = async (action: () => Promise<void>): Promise<void> => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      if (scope.alive()) {
        setError(errorText(e));
        setFailures((n) => n + 1);
      }
    } finally {
      if (scope.alive()) setBusy(false);
    }
  };
  return { busy, error, failures, setError, run };
}

/** What a long job's screen is busy with: an action of its own (`K`), a start, a stop, or nothing. */
export type JobBusy<K extends string> = K | 'start' | 'stop' | 'none';

/**
 * The screen's side of a long native job (card backup, footage, look), as
 * the job runner is the native side's: the status fetched as the screen
 * opens and followed through the job's progress event; one action of the
 * screen at a time (`busy` names it until it ends, its failure becomes the
 * error, which it empties first unless told to keep it); and start, stop
 * and clear, each answer becoming the status.
 *
 * Stopping is a flag that `stop` raises (the error emptied) and that a
 * failed stop or the next start lowers, so the running view's Stop reads
 * "Stopping…" until the job's end takes that view away. With
 * `stopIsAction`, a stop is instead an action ('stop'), which keeps the
 * error, and stopping lasts until the stop has answered.
 */
export function useJob<K extends string, S, A>(
  scope: Scope,
  commands: JobCommands<S, A>,
  { stopIsAction = false }: { stopIsAction?: boolean } = {},
) {
  const [status, setStatus] = useState<S | null>(null);
  const [busy, setBusy] = useState<JobBusy<K>>('none');
  const [stopFlag, setStopFlag] = useState(false);
  const [error, setErrorText] = useState('');
  const errorRef = useRef(error);
  errorRef.current = error;
  // Counts the errors set, for the error box to bring each into view.
  const [failures, setFailures] = useState(0);
  const setError = (text: string) => {
    setErrorText(text);
    if (text !== '') setFailures((n) => n + 1);
  };

  useSubscription(scope, commands.progress, setStatus);
  useEffect(() => {
    // What the screen finds as it opens is not brought into view.
    scope.guard(commands.status()).then(setStatus, (e) => setErrorText(errorText(e)));
  }, [scope]);

  // Settles true when the action went through, false when it failed.
  const run = async (kind: K | 'start' | 'stop', action: () => Promise<void>, keepError = false): Promise<boolean> => {
    setBusy(kind);
    if (!keepError) setError('');
    try {
      await action();
      return true;
    } catch (e) {
      if (scope.alive()) setError(errorText(e));
      return false;
    } finally {
      if (scope.alive()) setBusy('none');
    }
  };

  /** Runs one of the screen's own actions (choosing a folder, say) as `kind`. */
  const act = (kind: K, action: () => Promise<void>): Promise<boolean> => run(kind, action);

  /** Settles false when the start was refused (its refusal is the error). */
  const start = (args: A): Promise<boolean> =>
    run('start', async () => {
      setStopFlag(false);
      setStatus(await scope.guard(commands.start(args)));
    });

  const stop = async (): Promise<void> => {
    if (stopIsAction) {
      await run('stop', async () => setStatus(await scope.guard(commands.stop())), true);
      return;
    }
    setStopFlag(true);
    setError('');
    try {
      setStatus(await scope.guard(commands.stop()));
    } catch (e) {
      setStopFlag(false);
      setError(errorText(e));
    }
  };

  /** Clears the job's report; `then` empties what the form held for it. */
  const clear = async (then: () => void): Promise<void> => {
    setError('');
    try {
      setStatus(await scope.guard(commands.clear()));
      then();
    } catch (e) {
      setError(errorText(e));
    }
  };

  /**
   * Brings the error standing now into view again (with the focus): the
   * screen moved it, as when a line above it changed after it was shown.
   */
  const revealAgain = () => {
    if (errorRef.current !== '') setFailures((n) => n + 1);
  };

  const stopping = stopIsAction ? busy === 'stop' : stopFlag;
  return { status, busy, stopping, error, failures, setError, revealAgain, act, start, stop, clear };
}
