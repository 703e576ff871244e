import type { Unlisten } from './bridge';
import { onJobCommand } from './commands';

/** The refusal of the start-up's `resume_pending`, as `followResume` weighs it. */
export interface ResumeRefusal {
  /** The resume answered this refusal. */
  refused(text: string): void;
  /** Stops following the job commands sent after the resume. */
  stop: Unlisten;
}

/**
 * Follows the job commands sent from now on (call it right after sending
 * the start-up's `resume_pending`) and decides what becomes of the
 * resume's refusal. The resume may wait long (for the service, in camera
 * mode) while the page is in the user's hands, and the native side refuses
 * it when the job changed meanwhile: most often by the user's own later
 * command, a cancel, a disconnect or a sign-out, whose outcome stands and
 * is no error. So, without reading the refusal's words:
 *
 * - a refusal that arrives once a later job command has succeeded is
 *   dropped: what the user asked for since stands;
 * - a refusal that arrives while later job commands still wait for their
 *   answers (which may come after the refusal) is held until those have
 *   all answered: dropped if one of them succeeded, shown if none did;
 * - a refusal shown goes away once a later job command succeeds (the
 *   service ending the session, say, and then a new pairing).
 */
export function followResume(show: (text: string) => void, clear: () => void): ResumeRefusal {
  let succeeded = false;
  const waiting = new Set<Promise<boolean>>();
  const stop = onJobCommand((outcome) => {
    waiting.add(outcome);
    void outcome.then((ok) => {
      waiting.delete(outcome);
      if (!ok || succeeded) return;
      // Nothing is shown from here on: no later command matters any more.
      succeeded = true;
      stop();
      clear();
    });
  });
  return {
    refused(text) {
      if (succeeded) return;
      if (waiting.size === 0) {
        show(text);
        return;
      }
      // Each command's own handler above runs before this one.
      void Promise.all([...waiting]).then(() => {
        if (!succeeded) show(text);
      });
    },
    stop,
  };
}
