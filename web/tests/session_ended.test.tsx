// A camera session the service ended, as the program finds it when it starts
// again: one message, in the Live camera screen's words, with the way on
// (Disconnect this companion) beside it; nothing said to be uploading.
import { describe, expect, it } from 'vitest';
import { AppShell } from '../src/app/AppShell';
import { CameraScreen } from '../src/screens/Camera';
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
    // Not "active": the program knows the session ended.
    expect(statusLine()).toMatch(/^Needs attention · expires \d\d:\d\d$/);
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
