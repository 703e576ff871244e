import { useEffect, useRef, useState } from 'preact/hooks';
import type { Scope } from './lifecycle';

/**
 * The line under a chosen folder: what the last look at it found
 * (`preview`), or that a look again could not read it (`gone`: what was
 * looked at). Looks go by number and only the last one counts, so an answer
 * that comes late never stands beside a folder chosen since, nor in a form
 * emptied.
 *
 * `read` looks at `what` (the folder, with whatever else its look depends
 * on); `reveal` brings the screen's refusal or error into view again. With
 * `failure`, a run that ends in an error looks again at the folder then
 * chosen (`at`), as a refused start does (`lookAgain`).
 */
export function useFolderLook<W, P>(
  scope: Scope,
  read: (what: W) => Promise<P>,
  reveal: () => void,
  failure?: { error: string | null | undefined; at: W },
) {
  const [preview, setPreview] = useState<P | null>(null);
  const [gone, setGone] = useState<W | null>(null);
  const looks = useRef(0);

  /**
   * Takes the line away, and with it every look still on its way; what it
   * returns says whether this is still the last look.
   */
  const begin = (): (() => boolean) => {
    const look = ++looks.current;
    setPreview(null);
    setGone(null);
    return () => look === looks.current;
  };

  /** The form emptied: no line, and no look on its way counts. */
  const forget = (): void => {
    begin();
  };

  /**
   * Looks at a folder just chosen; settles once the look has answered.
   * A failed look is the caller's to say.
   */
  const look = async (what: W): Promise<void> => {
    const last = begin();
    const answer = await scope.guard(read(what));
    if (last()) setPreview(answer);
  };

  /**
   * A refused start or a run that failed may have found the folder changed
   * since its preview (emptied, or gone): the line from before is not left
   * standing beside the refusal. It goes at once, and a new look puts the
   * folder as it is now in its place, or says it is gone. The refusal or the
   * run's error stays what the alert says; moved by the new line, it is
   * brought into view again. Nothing chosen ('') is not looked at.
   */
  const lookAgain = (what: W): void => {
    if (what === '') return;
    const last = begin();
    scope.guard(read(what)).then(
      (answer) => {
        if (!last()) return;
        setPreview(answer);
        reveal();
      },
      () => {
        if (!last()) return;
        setGone(what);
        reveal();
      },
    );
  };

  // The folder chosen now, for a run's error that comes after a change.
  const atRef = useRef(failure?.at);
  atRef.current = failure?.at;
  const runError = failure?.error ?? null;
  useEffect(() => {
    if (runError) lookAgain(atRef.current as W);
  }, [runError]);

  return { preview, gone, begin, show: setPreview, look, lookAgain, forget };
}
