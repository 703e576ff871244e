import { describe, expect, it } from 'vitest';
import { nativeCommands } from '../src/lib/commands';
import { followResume } from '../src/lib/startup';
import { settle, useFakeBridge } from './harness';

const bridge = useFakeBridge();

const REFUSAL = 'The upload job was cancelled while the pairing was being checked with the service; nothing was resumed.';

// Commands the page sends, by their native names.
const SEND: Record<string, () => Promise<unknown>> = {
  cancel_job: () => nativeCommands.cancelJob(),
  camera_pair: () => nativeCommands.cameraPair('ABCD-EFGH-IJKL-MNOP', 'Wedding laptop'),
  retry_failed: () => nativeCommands.retryFailed(),
  pause: () => nativeCommands.pause(),
};

type Step =
  | ['send', string]
  | ['answer', string]
  | ['fail', string]
  | ['refused']
  // What the box shows now: the refusal, or nothing.
  | ['shows', string | null];

describe('the refusal of the start-up resume against the job commands sent after it', () => {
  it.each<[string, Step[]]>([
    ['with none sent, it is shown at once', [['refused'], ['shows', REFUSAL]]],
    [
      'two waiting: held while either waits, dropped once one has succeeded, whatever the order',
      [['send', 'cancel_job'], ['send', 'camera_pair'], ['refused'], ['fail', 'cancel_job'], ['shows', null],
        ['answer', 'camera_pair'], ['shows', null]],
    ],
    [
      'two waiting that both fail: shown once the last has answered',
      [['send', 'cancel_job'], ['send', 'retry_failed'], ['refused'], ['fail', 'retry_failed'], ['shows', null],
        ['fail', 'cancel_job'], ['shows', REFUSAL]],
    ],
    [
      'held, and a command sent meanwhile succeeds: dropped',
      [['send', 'cancel_job'], ['refused'], ['send', 'retry_failed'], ['answer', 'retry_failed'], ['shows', null],
        ['fail', 'cancel_job'], ['shows', null]],
    ],
    [
      'one that succeeded before the refusal came: dropped',
      [['send', 'camera_pair'], ['answer', 'camera_pair'], ['refused'], ['shows', null]],
    ],
    [
      'a pause is no job command: nothing waits for it, and its success clears nothing',
      [['send', 'pause'], ['refused'], ['shows', REFUSAL], ['answer', 'pause'], ['shows', REFUSAL]],
    ],
    [
      'shown, a later command fails: kept; another succeeds: gone',
      [['refused'], ['send', 'cancel_job'], ['fail', 'cancel_job'], ['shows', REFUSAL], ['send', 'camera_pair'],
        ['answer', 'camera_pair'], ['shows', null]],
    ],
  ])('%s', async (_name, steps) => {
    let box: string | null = null;
    const refusal = followResume(
      (text) => {
        box = text;
      },
      () => {
        box = null;
      },
    );
    try {
      for (const step of steps) {
        if (step[0] === 'send') void SEND[step[1]]().catch(() => {});
        else if (step[0] === 'answer') bridge.answer(step[1], null);
        else if (step[0] === 'fail') bridge.fail(step[1], 'refused');
        else if (step[0] === 'refused') refusal.refused(REFUSAL);
        else expect(box, JSON.stringify(steps)).toBe(step[1]);
        await settle(2);
      }
    } finally {
      refusal.stop();
    }
  });
});
