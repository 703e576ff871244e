// Every screen brings the message of what the user just did (a refusal, a
// failure, a job's error) into view with the focus, and leaves an error the
// user found on arriving where it stands.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from '../src/app/AppShell';
import { BackupScreen } from '../src/screens/Backup';
import { CameraScreen } from '../src/screens/Camera';
import { FootageScreen } from '../src/screens/Footage';
import { LoginScreen } from '../src/screens/Login';
import { LookScreen } from '../src/screens/Look';
import { PickScreen } from '../src/screens/Pick';
import { ProgressScreen } from '../src/screens/Progress';
import { SettingsScreen } from '../src/screens/Settings';
import { ConfirmHost } from '../src/ui';
import {
  answerFolders,
  button,
  cameraSession,
  click,
  during,
  field,
  functionRow,
  jobInfo,
  mount,
  snapshot,
  stats,
  submit,
  type,
  useFakeBridge,
} from './harness';
import type { UploadStats } from '../src/lib/types/upload';

const bridge = useFakeBridge();

// What was brought into view. happy-dom draws nothing: a screen outside
// the app's pane is brought into view by the element's own scrollIntoView,
// which is watched here.
let brought: Element[] = [];
beforeEach(() => {
  brought = [];
  vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(function (this: HTMLElement) {
    brought.push(this);
  });
});
afterEach(() => {
  vi.restoreAllMocks();
});

const job = jobInfo();
const camera = cameraSession();
const rows = [functionRow({ wedding_title: 'Ria & Dev' })];
const idleJob = { running: false, progress: null, report: null, outcome: null, stopped: false, error: null };
const footageIdle = { ...idleJob, undated: [], same_day_without_times: [] };

function theAlert(text: string): HTMLElement {
  const found = [...document.querySelectorAll<HTMLElement>('[role="alert"]')].filter((a) =>
    (a.textContent ?? '').includes(text),
  );
  if (found.length !== 1) throw new Error(`expected one alert with "${text}", found ${found.length}`);
  return found[0];
}
const revealed = (el: HTMLElement) => document.activeElement === el && brought.includes(el);

// Upload progress opened on `first`.
async function openProgress(first: UploadStats) {
  bridge.on('stats', first).on('failed_list', []);
  await mount(
    <ConfirmHost>
      <ProgressScreen job={job} onNewUpload={() => Promise.resolve()} />
    </ConfirmHost>,
  );
}
// Live camera, paired and watching, its statistics then `first`.
async function openCamera(first: UploadStats | null = null) {
  await mount(<CameraScreen session={snapshot({ camera, job, engine_running: true })} onChanged={() => {}} onBack={() => {}} />);
  if (first) await during(() => bridge.emit('upload-progress', first));
}
const uploading = stats({ total: 4, queued: 4, running: true });
const failing = (lastError: string) => ({ ...uploading, last_error: lastError });

interface Case {
  /** Opens the screen; the answers it needs at open are set here. */
  open: () => Promise<void>;
  /** What the user does (or what comes while the screen is shown); answers with the message expected. */
  act: () => Promise<string>;
}

const cases: Record<string, Case> = {
  'New upload: a refused start': {
    open: async () => {
      bridge.on('list_functions', rows).on('preview_folder', { files: 3, bytes: 30 });
      await mount(<PickScreen lastJob={job} onStarted={() => {}} />);
    },
    act: async () => {
      const refusal = 'The upload job was cancelled while /photos/haldi was being read; this upload was not started.';
      bridge.refuse('start', refusal);
      await click(button('Start uploading to Haldi'));
      return refusal;
    },
  },
  'Live camera: a refused pairing': {
    open: async () => {
      await mount(<CameraScreen session={snapshot({ logged_in: false })} onChanged={() => {}} onBack={() => {}} />);
    },
    act: async () => {
      bridge.refuse('camera_pair', '404 Not Found: Pairing code not found');
      await type(field('Pairing code'), 'ABCD-EFGH-IJKL-MNOP');
      await submit(document.querySelector('form')!);
      return '404 Not Found: Pairing code not found';
    },
  },
  'Live camera: a refused tether folder': {
    open: async () => {
      bridge.on('camera_start', () => Promise.reject('Choose an existing tether output folder.'));
      await openCamera();
    },
    act: async () => {
      await click(button('Reconnect folder'));
      return 'Choose an existing tether output folder.';
    },
  },
  'Live camera: a folder check that fails': {
    open: async () => {
      bridge.refuse('preview_folder', 'No such file or directory');
      await openCamera();
    },
    act: async () => {
      await click(button('Check selected folder'));
      return 'Folder unavailable: No such file or directory.';
    },
  },
  'Live camera: the engine failing while shown': {
    open: async () => {
      await openCamera(uploading);
    },
    act: async () => {
      await during(() => bridge.emit('upload-progress', failing('reserve: 503 Service Unavailable')));
      return 'reserve: 503 Service Unavailable';
    },
  },
  'Upload progress: a stop that fails': {
    open: async () => {
      await openProgress(uploading);
    },
    act: async () => {
      bridge.refuse('cancel_job', 'save settings: Is a directory');
      await click(button('Stop'));
      await click(button('Yes'));
      return 'save settings: Is a directory';
    },
  },
  'Upload progress: the engine failing while shown': {
    open: async () => {
      await openProgress(uploading);
    },
    act: async () => {
      await during(() => bridge.emit('upload-progress', failing('reserve: 403 Forbidden: No access')));
      return 'reserve: 403 Forbidden: No access';
    },
  },
  'Back up a card: a job that fails as it starts': {
    open: async () => {
      bridge.on('backup_status', idleJob);
      await mount(<BackupScreen onBack={() => {}} />);
    },
    act: async () => {
      await during(() => bridge.emit('backup-progress', { ...idleJob, error: 'could not finish: the card went away' }));
      return 'could not finish: the card went away';
    },
  },
  'Sort video: a job that fails as it starts': {
    open: async () => {
      bridge.on('footage_status', footageIdle).on('footage_tools', { found: true }).on('list_functions', rows);
      await mount(<FootageScreen signedIn onBack={() => {}} />);
    },
    act: async () => {
      await during(() => bridge.emit('footage-progress', { ...footageIdle, error: 'could not finish: ffprobe ended' }));
      return 'could not finish: ffprobe ended';
    },
  },
  'Video look: a job that fails as it starts': {
    open: async () => {
      bridge.on('look_status', idleJob).on('footage_tools', { found: true });
      await mount(<LookScreen onBack={() => {}} />);
    },
    act: async () => {
      await during(() => bridge.emit('look-progress', { ...idleJob, error: 'could not finish: ffmpeg ended' }));
      return 'could not finish: ffmpeg ended';
    },
  },
  'Sign-in: a refused number': {
    open: async () => {
      await mount(<LoginScreen apiBase="https://api.example.test" onOpenSettings={() => {}} onLoggedIn={() => {}} />);
    },
    act: async () => {
      bridge.refuse('login_request', '422 Unprocessable Entity: phone is not valid');
      await type(field('WhatsApp number'), '+91 98765 43210');
      await submit(document.querySelector('form')!);
      return '422 Unprocessable Entity: phone is not valid';
    },
  },
  'Settings: a refused address': {
    open: async () => {
      await mount(<SettingsScreen session={snapshot()} onChanged={() => {}} onBack={() => {}} />);
    },
    act: async () => {
      bridge.refuse('set_api_base', 'End the current job and sign out before changing the API server.');
      await type(field('API URL'), 'https://other.example.test');
      await submit(document.querySelector('form')!);
      return 'End the current job and sign out before changing the API server.';
    },
  },
  'Studio that does not open': {
    open: async () => {
      bridge.on('session', snapshot()).on('look_status', idleJob).on('footage_status', footageIdle).on('backup_status', idleJob);
      await mount(<AppShell />);
      // The shell's pane, 720 px tall, scrolled so that the top of its column is above the view.
      const rect = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 600, width: 600 }) as DOMRect;
      vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
        if (this.matches('main.content')) return rect(0, 720);
        return this.matches('.error-box') ? rect(-300, 60) : rect(400, 40);
      });
      // The pane moves for the one box above its view.
      vi.spyOn(HTMLElement.prototype, 'scrollBy').mockImplementation(function (this: HTMLElement) {
        const box = this.querySelector('.error-box');
        if (box) brought.push(box);
      });
    },
    act: async () => {
      bridge.refuse('open_studio', 'no studio window: the display went away');
      await click(button('Open Studio'));
      return 'no studio window: the display went away';
    },
  },
};

describe('the message of what the user just did comes into view with the focus', () => {
  it.each(Object.entries(cases))('%s', async (_name, c) => {
    await c.open();
    const message = await c.act();
    const alert = theAlert(message);
    expect(document.activeElement).toBe(alert);
    expect(brought).toContain(alert);
  });
});

describe('the same refusal again comes into view again', () => {
  // The first refusal, then the user moves on (the focus elsewhere, the
  // pane scrolled away), then the same button and the same answer.
  it.each(['New upload: a refused start', 'Settings: a refused address', 'Live camera: a refused pairing'])(
    '%s',
    async (name) => {
      const c = cases[name];
      await c.open();
      const message = await c.act();
      expect(revealed(theAlert(message))).toBe(true);
      brought = [];
      (document.querySelector('h1') as HTMLElement).setAttribute('tabindex', '-1');
      (document.querySelector('h1') as HTMLElement).focus();
      await c.act();
      expect(revealed(theAlert(message))).toBe(true);
    },
  );

  it('Back up a card: a refused start', async () => {
    bridge.on('backup_status', idleJob).on('backup_preview', { files: 2, bytes: 10 });
    answerFolders(bridge, ['/cards/one', '/cards/one/inside']);
    await mount(<BackupScreen onBack={() => {}} />);
    await click(button('Choose the card'));
    await click(button('Choose a drive or folder'));
    const refusal = '/cards/one/inside is on the card itself; choose another drive.';
    bridge.refuse('backup_start', refusal);
    await click(button('Back up and check'));
    expect(revealed(theAlert(refusal))).toBe(true);
    brought = [];
    button('Back').focus();
    await click(button('Back up and check'));
    expect(revealed(theAlert(refusal))).toBe(true);
  });
});

describe('an error the user found on arriving stays where it stands', () => {
  const arrivals: Record<string, { open: () => Promise<void>; text: string }> = {
    'New upload: the last folder gone': {
      open: async () => {
        bridge.on('list_functions', rows).refuse('preview_folder', '/photos/haldi is not a folder');
        await mount(<PickScreen lastJob={job} onStarted={() => {}} />);
      },
      text: '/photos/haldi is not a folder',
    },
    'Upload progress: the engine failing before': {
      open: async () => {
        await openProgress(failing('reserve: 503 Service Unavailable'));
        // The same failure again with every event does not make it new.
        await during(() => bridge.emit('upload-progress', failing('reserve: 503 Service Unavailable')));
      },
      text: 'reserve: 503 Service Unavailable',
    },
    'Back up a card: the last run ended in an error': {
      open: async () => {
        bridge.on('backup_status', { ...idleJob, error: 'could not finish: the card went away' });
        await mount(<BackupScreen onBack={() => {}} />);
      },
      text: 'could not finish: the card went away',
    },
    'Sort video: the last run ended in an error': {
      open: async () => {
        bridge.on('footage_status', { ...footageIdle, error: 'could not finish: ffprobe ended' });
        bridge.on('footage_tools', { found: true }).on('list_functions', rows);
        await mount(<FootageScreen signedIn onBack={() => {}} />);
      },
      text: 'could not finish: ffprobe ended',
    },
    'Video look: the last run ended in an error': {
      open: async () => {
        bridge.on('look_status', { ...idleJob, error: 'could not finish: ffmpeg ended' }).on('footage_tools', { found: true });
        await mount(<LookScreen onBack={() => {}} />);
      },
      text: 'could not finish: ffmpeg ended',
    },
    'Live camera: the engine failing before': {
      open: async () => {
        await openCamera(failing('reserve: 503 Service Unavailable'));
      },
      text: 'reserve: 503 Service Unavailable',
    },
  };

  it.each(Object.entries(arrivals))('%s', async (_name, c) => {
    await c.open();
    const alert = theAlert(c.text);
    expect(revealed(alert)).toBe(false);
    expect(document.activeElement).not.toBe(alert);
    expect(brought).not.toContain(alert);
  });

  it('the same failure coming back after it went away is new again', async () => {
    const refused = failing('reserve: 503 Service Unavailable');
    await openProgress(refused);
    expect(revealed(theAlert('reserve: 503'))).toBe(false);
    await during(() => bridge.emit('upload-progress', uploading));
    await during(() => bridge.emit('upload-progress', refused));
    expect(revealed(theAlert('reserve: 503'))).toBe(true);
  });
});
