// A camera session the service ended, as the program finds it when it starts
// again: one message, in the Live camera screen's words, with the way on
// (Disconnect this companion) beside it; nothing said to be uploading.
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from '../src/app/AppShell';
import { CameraScreen, POLL_MS } from '../src/screens/Camera';
import type { SessionSnapshot } from '../src/lib/types/account';
import {
  alerts,
  button,
  cameraSession,
  click,
  during,
  hasButton,
  jobInfo,
  mount,
  settle,
  snapshot,
  stats,
  text,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();

const job = jobInfo({ folder: '/tether/out' });
const camera = cameraSession({ expires_at: '2030-01-01T12:30:00Z', ready: 4 });
// The words the native side and the Live camera screen use for an ended session.
const CAMERA_SESSION_ENDED = 'Session ended, expired or permission changed. Pair again from the wedding.';
// The service's own refusal of the pairing's session, as the resume answers it.
const REFUSED = '403 Forbidden: Camera session ended';
// Eight photos left queued by the run before; no engine runs.
const left = stats({ total: 8, queued: 8, bytes_total: 8000, running: false });

const rail = () => document.querySelector('nav[aria-label="Tarvix Studio"]') as HTMLElement;
const connection = () => document.querySelector('[aria-label="Connection"]') as HTMLElement;
const statusLine = () => text(connection().querySelector('p.small.muted')!);
const primary = () => [...document.querySelectorAll('.camera .btn-primary')].map((b) => text(b));

function quietStatuses() {
  bridge
    .refuse('look_status', 'no look')
    .refuse('footage_status', 'no footage')
    .refuse('backup_status', 'no backup');
}

// The program starts again: its first snapshot knows nothing of the end yet
// (no heartbeat has run); the native side learns it from the resume's check
// of the session, and says so in the snapshots from then on.
async function startAgain(afterRefusal: SessionSnapshot) {
  quietStatuses();
  const first = snapshot({ logged_in: false, camera, job, pending: 8, engine_running: false });
  let refused = false;
  bridge
    .on('session', () => (refused ? afterRefusal : first))
    .on('resume_pending', () => {
      refused = true;
      return Promise.reject(REFUSED);
    });
  await mount(<AppShell />);
  await during(() => bridge.emit('upload-progress', left));
}

describe('a camera session the service ended, the program started again', () => {
  const ended = snapshot({ logged_in: false, camera, job, pending: 8, engine_running: false, camera_error: CAMERA_SESSION_ENDED });

  it('says so once, in the screen\'s words, beside Disconnect this companion, the primary action', async () => {
    await startAgain(ended);
    expect(text(document.querySelector('main h1')!)).toBe('Live camera');
    expect(alerts()).toEqual([CAMERA_SESSION_ENDED]);
    // Not "active", and no expiry: the program knows the session ended.
    expect(statusLine()).toBe('Needs attention');
    // The way on is in the message's card, and is the one primary action.
    const disconnect = button('Disconnect this companion');
    expect(connection().contains(disconnect)).toBe(true);
    expect(primary()).toEqual(['Disconnect this companion']);
    expect(button('Reconnect folder').disabled).toBe(true);
    // Nothing is said to be uploading: no engine runs.
    expect(rail().querySelector('.activity')).toBeNull();
    await click(button('Home', rail()));
    expect(text(document.body)).not.toContain('Uploading');
    expect(alerts()).toEqual([]);
    // Home's Live camera tool says the session ended, not "Paired".
    const tool = [...document.querySelectorAll('.tools .tool')].find((t) => text(t.querySelector('.tool-name')!) === 'Live camera')!;
    expect(text(tool.querySelector('.tool-state')!)).toBe('Session ended');
  });

  it('the disconnect leads to the pairing form, and the message goes with the pairing', async () => {
    await startAgain(ended);
    await click(button('Disconnect this companion'));
    bridge.on('camera_disconnect', snapshot({ logged_in: false }));
    await click(button('Disconnect'));
    expect(text(document.querySelector('.camera form h2')!)).toBe('Pair with a wedding function');
    expect(alerts()).toEqual([]);
    expect(document.activeElement).toBe(document.querySelector('.camera form h2'));
  });

  it('a refusal for another reason is still shown, above every screen', async () => {
    await startAgain(snapshot({ logged_in: false, camera, job, pending: 8, engine_running: false }));
    expect(alerts()).toEqual([REFUSED]);
    expect(primary()).toEqual(['Reconnect folder']);
  });
});

describe('the Live camera screen once the session has ended', () => {
  const open = (over: Partial<SessionSnapshot>) =>
    mount(<CameraScreen session={snapshot({ camera, job, ...over })} onChanged={() => {}} onBack={() => {}} />);

  it.each<[string, Partial<SessionSnapshot>, string[], boolean]>([
    ['ended: Disconnect is the way on', { camera_error: CAMERA_SESSION_ENDED, engine_running: false }, ['Disconnect this companion'], true],
    [
      'a connection that dropped: the folder is reconnected',
      { camera_error: 'Connection interrupted. The queue is kept on this computer; retry failed files when online.', engine_running: true },
      ['Reconnect folder'],
      false,
    ],
    ['working: the folder is reconnected', { engine_running: true }, ['Reconnect folder'], false],
  ])('%s', async (_name, over, primaries, inCard) => {
    await open(over);
    expect(primary()).toEqual(primaries);
    expect(connection().contains(button('Disconnect this companion'))).toBe(inCard);
    expect(hasButton('Reconnect folder')).toBe(true);
    expect(button('Reconnect folder').disabled).toBe(inCard);
  });

  it('asks the question in the card, and answering it keeps the focus there', async () => {
    await open({ camera_error: CAMERA_SESSION_ENDED });
    await click(button('Disconnect this companion'));
    expect(connection().querySelector('.confirm-card')).not.toBeNull();
    expect(document.activeElement).toBe(button('Keep connected'));
    await click(button('Keep connected'));
    await settle();
    expect(document.activeElement).toBe(button('Disconnect this companion'));
  });
});

// The service ends the session while photos upload: its first refusal of
// a camera call ends it at once on the native side (the snapshot says so),
// and from then on the screen holds one message, in its words, with
// Disconnect as the way on, however the failed rows read and whatever is
// pressed.
describe('a session that ends while photos upload', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const working = snapshot({ logged_in: false, camera, job, pending: 8, engine_running: true });
  const endedNow = snapshot({ logged_in: false, camera, job, pending: 8, engine_running: false, camera_error: CAMERA_SESSION_ENDED });
  // Eight photos failed with the service's refusal, as the engine records them.
  const refused = stats({ total: 8, failed: 8, bytes_total: 8000, last_error: 'complete: 403 Forbidden: Camera session ended' });

  /** The screen as the shell holds it: its snapshot replaced by what it hands back and by each poll. */
  async function openWith(first: SessionSnapshot) {
    function Host() {
      const [s, setS] = useState(first);
      return <CameraScreen session={s} onChanged={setS} onBack={() => {}} />;
    }
    await mount(<Host />);
  }
  const poll = () => during(() => vi.advanceTimersByTime(POLL_MS));
  const statusCode = () => /\b40[13]\b/.test(text(document.body));

  function expectEndedSaidOnce() {
    expect(alerts()).toEqual([CAMERA_SESSION_ENDED]);
    expect(statusCode()).toBe(false);
    expect(statusLine()).toBe('Needs attention');
    expect(primary()).toEqual(['Disconnect this companion']);
    expect(connection().contains(button('Disconnect this companion'))).toBe(true);
    expect(hasButton('Retry failed files (8)')).toBe(false);
    expect(button('Pause uploads').disabled).toBe(true);
    expect(button('Reconnect folder').disabled).toBe(true);
  }

  it('says it once, in words, beside the way on, with the failed rows\u2019 refusals aside, whatever is pressed', async () => {
    let now = working;
    bridge.on('session', () => now);
    await openWith(working);
    await during(() => bridge.emit('upload-progress', stats({ total: 8, uploading: 3, queued: 5, bytes_total: 8000, running: true })));
    expect(statusLine()).toMatch(/^active · expires \d\d:\d\d$/);
    // The refusal, and the end, as the next poll finds them.
    now = endedNow;
    await during(() => bridge.emit('upload-progress', refused));
    await poll();
    expectEndedSaidOnce();
    // Found while the screen is shown, the end comes into view with the focus.
    expect(document.activeElement).toBe(connection().querySelector('[role="alert"]'));
    // The engine's next reports, and what may still be pressed.
    await during(() => bridge.emit('upload-progress', refused));
    expectEndedSaidOnce();
    bridge.on('choose_folder', '/tether/other').on('preview_folder', { files: 2, bytes: 2048 });
    await click(button('Choose folder'));
    await click(button('Check selected folder'));
    await poll();
    expectEndedSaidOnce();
    await click(button('Disconnect this companion'));
    await click(button('Keep connected'));
    expectEndedSaidOnce();
    expect(bridge.named('retry_failed')).toHaveLength(0);
  });

  it.each<[string, string, string]>([
    ['a start of the folder refused, then the end polled', 'Reconnect folder', 'camera_start'],
    ['a retry refused, then the end polled', 'Retry failed files (8)', 'retry_failed'],
  ])('%s: the refusal goes, the end is said in words', async (_name, label, command) => {
    let now = working;
    bridge.on('session', () => now);
    await openWith(working);
    await during(() => bridge.emit('upload-progress', refused));
    await click(button(label));
    bridge.fail(command, '403 Forbidden: Camera session ended');
    await settle();
    // Before the end is known, the refusal is the screen's one news.
    expect(alerts()).toContain('403 Forbidden: Camera session ended');
    now = endedNow;
    await poll();
    expectEndedSaidOnce();
  });

  it('a press answered only after the end was polled: its refusal is not shown beside the words', async () => {
    let now = working;
    bridge.on('session', () => now);
    await openWith(working);
    await during(() => bridge.emit('upload-progress', refused));
    await click(button('Pause uploads'));
    now = endedNow;
    await poll();
    bridge.fail('pause', '403 Forbidden: Camera session ended');
    await settle();
    expectEndedSaidOnce();
  });
});
