import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CameraScreen, DISCONNECT_QUESTION, POLL_MS } from '../src/screens/Camera';
import type { CameraSession, SessionSnapshot } from '../src/lib/types/account';
import {
  alerts,
  button,
  cameraSession,
  click,
  during,
  field,
  hasButton,
  jobInfo,
  mount,
  parts,
  settle,
  snapshot,
  stats,
  submit,
  text,
  type,
  unmount,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
});
afterEach(() => {
  vi.useRealTimers();
});

function cam(over: Partial<CameraSession> = {}): CameraSession {
  return cameraSession({ status: 'waiting_for_camera', folder_ready: false, ready: 12, processing: 3, failed: 2, ...over });
}

const tetherJob = jobInfo({ folder: '/tether/out' });

const paired = (over: Partial<SessionSnapshot> = {}) =>
  snapshot({ logged_in: false, camera: cam(), engine_running: true, ...over });

/** Holds the snapshot as the shell would, so handed-back snapshots redraw the screen. */
async function open(first: SessionSnapshot) {
  const changed = vi.fn();
  const onBack = vi.fn();
  function Host() {
    const [s, setS] = useState(first);
    return (
      <CameraScreen
        session={s}
        onChanged={(next) => {
          changed(next);
          setS(next);
        }}
        onBack={onBack}
      />
    );
  }
  await mount(<Host />);
  return { changed, onBack };
}

async function poll() {
  await during(() => vi.advanceTimersByTime(POLL_MS));
}

describe('camera: pairing', () => {
  it('pairs with the code and laptop name, then clears only the code', async () => {
    const { changed } = await open(snapshot());
    const codeField = field('Pairing code');
    expect(codeField.getAttribute('autocomplete')).toBe('off');
    expect(field('Laptop name').value).toBe('Wedding laptop');
    await type(codeField, 'ABCD-EFGH-IJKL-MNOP');
    await submit(document.querySelector('form')!);
    expect(bridge.waiting('camera_pair').args).toStrictEqual({ code: 'ABCD-EFGH-IJKL-MNOP', deviceName: 'Wedding laptop' });
    expect(button('Pairing…').disabled).toBe(true);
    bridge.answer('camera_pair', paired());
    await settle();
    expect(changed).toHaveBeenCalledWith(paired());
    // The paired view now shows; pairing again would start from an empty code.
    expect(text(document.querySelector('[aria-label="Connection"] h2')!)).toBe('Ria & Dev');
  });

  it.each([
    ['a code of 15 characters', 'ABCD-EFGH-IJKLM', 'Wedding laptop'],
    ['a code of 33 characters', 'A'.repeat(33), 'Wedding laptop'],
    ['an empty laptop name', 'ABCD-EFGH-IJKL-MNOP', ''],
    ['a laptop name of 81 characters', 'ABCD-EFGH-IJKL-MNOP', 'x'.repeat(81)],
  ])('does not submit %s', async (_name, code, name) => {
    await open(snapshot());
    await type(field('Pairing code'), code);
    await type(field('Laptop name'), name);
    await submit(document.querySelector('form')!);
    expect(bridge.named('camera_pair')).toHaveLength(0);
  });

  it('a refused pairing keeps both fields and shows the text', async () => {
    const { changed } = await open(snapshot());
    bridge.refuse('camera_pair', 'Finish or cancel the previous job and disconnect its camera before pairing.');
    await type(field('Pairing code'), 'ABCD-EFGH-IJKL-MNOP');
    await type(field('Laptop name'), 'Studio PC');
    await submit(document.querySelector('form')!);
    expect(alerts()).toEqual(['Finish or cancel the previous job and disconnect its camera before pairing.']);
    expect(field('Pairing code').value).toBe('ABCD-EFGH-IJKL-MNOP');
    expect(field('Laptop name').value).toBe('Studio PC');
    expect(changed).not.toHaveBeenCalled();
  });

  it('clears the code after a pairing, ready for the next one after a disconnect', async () => {
    bridge.on('camera_pair', paired()).on('camera_disconnect', snapshot({ logged_in: false }));
    await open(snapshot({ logged_in: false }));
    await type(field('Pairing code'), 'ABCD-EFGH-IJKL-MNOP');
    await submit(document.querySelector('form')!);
    await click(button('Disconnect this companion'));
    await click(button('Disconnect'));
    expect(field('Pairing code').value).toBe('');
    expect(field('Laptop name').value).toBe('Wedding laptop');
  });

  it('names the server and offers the way back', async () => {
    const { onBack } = await open(snapshot({ logged_in: false, api_base: 'https://api.example.test' }));
    expect(text(document.querySelector('form')!)).toContain(
      'Connecting to https://api.example.test. This code grants uploads for one function only.',
    );
    await click(button('Sign in with a phone number instead'));
    expect(onBack).toHaveBeenCalledOnce();
    unmount();
    await open(snapshot());
    expect(hasButton('Back')).toBe(true);
  });
});

describe('camera: paired view', () => {
  it.each<[string, Partial<SessionSnapshot>, string]>([
    ['underscores as blanks, no expiry', {}, 'waiting for camera'],
    ['an unparseable expiry left out', { camera: cam({ expires_at: 'next week' }) }, 'waiting for camera'],
    ['a heartbeat problem hides the status word', { camera_error: 'Connection interrupted.' }, 'Needs attention'],
  ])('status line: %s', async (_name, over, expected) => {
    await open(paired(over));
    const lines = [...document.querySelectorAll('[aria-label="Connection"] p')].map((p) => text(p));
    expect(lines).toContain(expected);
  });

  it('adds the expiry as hour and minute', async () => {
    await open(paired({ camera: cam({ status: 'active', expires_at: '2025-03-05T12:40:00Z' }) }));
    const line = [...document.querySelectorAll('[aria-label="Connection"] p')].map((p) => text(p))[1];
    expect(line).toMatch(/^active · expires \d{2}:\d{2}$/);
  });

  it('before any statistics: local queue 0, failed from the camera, retry disabled at 0', async () => {
    await open(paired());
    const counters = [...document.querySelectorAll('.counters > div')].map((d) => parts(d));
    expect(counters).toEqual(['12 Ready', '3 Processing', '0 Local queue', '2 Failed']);
    expect(button('Pause uploads').disabled).toBe(false);
    expect(button('Retry failed files (0)').disabled).toBe(true);
  });

  it('follows upload statistics, with plain numbers', async () => {
    await open(paired({ camera: cam({ ready: 12345 }) }));
    bridge.emit('upload-progress', stats({ queued: 1000, uploading: 2, failed: 4, paused: true, last_error: 'put: timeout' }));
    await settle();
    const counters = [...document.querySelectorAll('.counters > div')].map((d) => parts(d));
    expect(counters).toEqual(['12345 Ready', '3 Processing', '1002 Local queue', '6 Failed']);
    expect(alerts()).toEqual(['put: timeout']);
    bridge.on('resume', null).on('retry_failed', 4);
    await click(button('Resume uploads'));
    await click(button('Retry failed files (4)'));
    expect(bridge.names().filter((n) => n === 'resume' || n === 'retry_failed')).toEqual(['resume', 'retry_failed']);
  });

  it('a stopped engine and a heartbeat problem: needs attention, pause disabled', async () => {
    await open(paired({ engine_running: false, camera_error: 'Session ended, expired or permission changed. Pair again from the wedding.' }));
    expect(alerts()).toEqual(['Session ended, expired or permission changed. Pair again from the wedding.']);
    expect(button('Pause uploads').disabled).toBe(true);
  });

  it('starts watching the chosen folder; with a job the button reads "Reconnect folder"', async () => {
    const { changed } = await open(paired());
    expect(button('Start watching').disabled).toBe(true);
    bridge.on('choose_folder', '/tether/out').on('camera_start', paired({ job: tetherJob }));
    await click(button('Choose folder'));
    expect(bridge.named('choose_folder')[0].args).toStrictEqual({});
    expect(field('Tether output folder').value).toBe('/tether/out');
    await click(button('Start watching'));
    expect(bridge.named('camera_start')[0].args).toStrictEqual({ folder: '/tether/out' });
    expect(changed).toHaveBeenLastCalledWith(paired({ job: tetherJob }));
    expect(hasButton('Reconnect folder')).toBe(true);
    expect(text(document.querySelector('.camera')!)).toContain('Files wait until they stop changing for two seconds.');
  });

  it('disconnect asks inline; keep connected closes it, a failure keeps it, success empties the folder', async () => {
    const { changed } = await open(paired({ job: tetherJob }));
    await click(button('Disconnect this companion'));
    expect(text(document.querySelector('.confirm-card p')!)).toBe(DISCONNECT_QUESTION);
    await click(button('Keep connected'));
    expect(document.querySelector('.confirm-card')).toBeNull();
    await click(button('Disconnect this companion'));
    bridge.refuse('camera_disconnect', 'save settings: read-only file system (os error 30)');
    await click(button('Disconnect'));
    expect(alerts()).toEqual(['save settings: read-only file system (os error 30)']);
    expect(document.querySelector('.confirm-card')).not.toBeNull();
    bridge.on('camera_disconnect', snapshot({ logged_in: false }));
    await click(button('Disconnect'));
    expect(changed).toHaveBeenLastCalledWith(snapshot({ logged_in: false }));
    expect(field('Pairing code').value).toBe('');
    expect(button('Check selected folder').disabled).toBe(true);
  });
});

describe('camera: session poll', () => {
  it('asks every 3 s, first after 3 s, and ignores failures', async () => {
    const { changed } = await open(paired());
    expect(bridge.named('session')).toHaveLength(0);
    bridge.refuse('session', 'network error: offline');
    await poll();
    expect(bridge.named('session')).toHaveLength(1);
    expect(alerts()).toEqual([]);
    bridge.on('session', paired({ camera: cam({ ready: 20 }) }));
    await poll();
    expect(changed).toHaveBeenLastCalledWith(paired({ camera: cam({ ready: 20 }) }));
  });

  it('a poll sent before a pairing was answered never undoes it', async () => {
    const { changed } = await open(snapshot({ logged_in: false }));
    await type(field('Pairing code'), 'ABCD-EFGH-IJKL-MNOP');
    await submit(document.querySelector('form')!);
    await poll(); // sent while the pairing is still on its way
    bridge.answer('camera_pair', paired());
    await settle();
    bridge.answer('session', snapshot({ logged_in: false })); // describes the time before the pairing
    await settle();
    expect(changed).toHaveBeenCalledTimes(1);
    expect(changed).toHaveBeenLastCalledWith(paired());
    expect(document.querySelector('[aria-label="Connection"]')).not.toBeNull();
    // A poll sent afterwards counts again.
    bridge.on('session', paired({ camera: cam({ ready: 99 }) }));
    await poll();
    expect(changed).toHaveBeenLastCalledWith(paired({ camera: cam({ ready: 99 }) }));
  });

  it('a poll sent before a disconnect was answered never brings the camera back', async () => {
    const { changed } = await open(paired());
    await click(button('Disconnect this companion'));
    await poll();
    await click(button('Disconnect'));
    bridge.answer('camera_disconnect', snapshot({ logged_in: false }));
    await settle();
    bridge.answer('session', paired());
    await settle();
    expect(changed).toHaveBeenLastCalledWith(snapshot({ logged_in: false }));
    expect(hasButton('Pair camera')).toBe(true);
  });

  it('an older poll answering after a newer one is dropped', async () => {
    const { changed } = await open(paired());
    await poll();
    await poll();
    const [older, newer] = bridge.named('session');
    newer.settled = true;
    newer.resolve(paired({ camera: cam({ ready: 2 }) }));
    await settle();
    older.settled = true;
    older.resolve(paired({ camera: cam({ ready: 1 }) }));
    await settle();
    expect(changed).toHaveBeenCalledTimes(1);
    expect(changed).toHaveBeenLastCalledWith(paired({ camera: cam({ ready: 2 }) }));
  });

  it('the view follows a polled snapshot without a camera', async () => {
    await open(paired());
    bridge.on('session', snapshot({ logged_in: true }));
    await poll();
    expect(hasButton('Pair camera')).toBe(true);
  });

  it('leaving stops the poll and the subscription, and drops late answers', async () => {
    const { changed } = await open(paired());
    await poll();
    unmount();
    bridge.answer('session', paired({ camera: cam({ ready: 5 }) }));
    await settle();
    await poll();
    expect(bridge.named('session')).toHaveLength(1);
    expect(changed).not.toHaveBeenCalled();
    expect(bridge.listeners('upload-progress')).toBe(0);
  });
});

describe('camera: folder check', () => {
  it('starts from the job folder even when not paired', async () => {
    await open(snapshot({ job: tetherJob }));
    expect(button('Check selected folder').disabled).toBe(false);
    unmount();
    await open(snapshot());
    expect(button('Check selected folder').disabled).toBe(true);
    expect(text(document.querySelector('.checklist')!)).toContain('Pair above and choose a folder to check it.');
  });

  it('reports an empty folder and hides the result for another folder, showing it again when back', async () => {
    bridge.on('choose_folder', '/other');
    await open(paired({ job: tetherJob }));
    await click(button('Check selected folder'));
    expect(button('Checking folder…').disabled).toBe(true);
    expect(bridge.named('preview_folder')[0].args).toStrictEqual({ folder: '/tether/out', includeRaw: false });
    bridge.answer('preview_folder', { files: 0, bytes: 0 });
    await settle();
    const status = () => document.querySelector('.checklist [role="status"]');
    expect(text(status()!)).toBe(
      'Folder check: 0 supported images · 0.0 MB. An empty folder is fine. Take a JPEG test shot and check again.',
    );
    await click(button('Choose folder'));
    expect(status()).toBeNull();
    bridge.on('choose_folder', '/tether/out');
    await click(button('Choose folder'));
    expect(status()).not.toBeNull();
  });

  it('reports a non-empty folder without digit grouping', async () => {
    bridge.on('preview_folder', { files: 12345, bytes: 1572864 });
    await open(paired({ job: tetherJob }));
    await click(button('Check selected folder'));
    expect(text(document.querySelector('.checklist [role="status"]')!)).toBe(
      'Folder check: 12345 supported images · 1.5 MB. This confirms readable image entries; confirm a new test shot and Ready before an event.',
    );
  });

  it('shows a failure inside the card only, and may run beside an action', async () => {
    await open(paired({ job: tetherJob }));
    await click(button('Pause uploads')); // an action still running
    await click(button('Check selected folder'));
    bridge.fail('preview_folder', 'No such file or directory (os error 2)');
    await settle();
    expect(alerts()).toEqual([
      'Folder unavailable: No such file or directory (os error 2). Reconnect the drive or choose the correct output folder.',
    ]);
    expect(document.querySelector('.checklist [role="alert"]')).not.toBeNull();
  });
});
