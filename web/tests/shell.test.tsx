import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from '../src/app/AppShell';
import { NARROW_QUERY } from '../src/app/Rail';
import type { SessionSnapshot } from '../src/lib/types/account';
import {
  alerts,
  button,
  buttonNames,
  cameraSession,
  click,
  type FakeBridge,
  field,
  jobInfo,
  mount,
  parts,
  settle,
  snapshot,
  stats,
  text,
  type,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();

const job = (watch: boolean) => jobInfo({ watch_exports: watch });

const camera = cameraSession({ folder_ready: false });

function rail(): HTMLElement {
  return document.querySelector('nav[aria-label="Tarvix Studio"]') as HTMLElement;
}

function current(): string {
  const marked = rail().querySelector('[aria-current="page"]');
  return marked ? text(marked) : '';
}

function heading(): string {
  return text(document.querySelector('.screen h1') ?? document.createElement('i'));
}

/** Answers the status calls every start-up makes, so they never hang. */
function quietStatuses(b: FakeBridge) {
  b.refuse('look_status', 'Command look_status not found')
    .refuse('footage_status', 'Command footage_status not found')
    .refuse('backup_status', 'Command backup_status not found')
    .on('list_functions', [])
    .on('stats', stats());
}

describe('start-up', () => {
  it('shows the empty rail and "Starting…" until the first snapshot', async () => {
    quietStatuses(bridge);
    await mount(<AppShell />);
    expect(rail()).not.toBeNull();
    expect(buttons(rail())).toHaveLength(0);
    expect(text(document.querySelector('.column')!)).toBe('Starting…');
    bridge.answer('session', snapshot());
    await settle();
    expect(heading()).toBe('Marigold Studio');
    expect(current()).toBe('Home');
  });

  it('stays on the loading frame with the error when `session` fails, and still subscribes', async () => {
    quietStatuses(bridge);
    bridge.refuse('session', 'settings: unreadable');
    await mount(<AppShell />);
    expect(alerts()).toEqual(['settings: unreadable']);
    expect(text(document.querySelector('.column')!)).toBe('settings: unreadable');
    expect(buttons(rail())).toHaveLength(0);
    expect([...bridge.listenCalls].sort()).toEqual(
      ['backup-progress', 'footage-progress', 'look-progress', 'upload-progress'].sort(),
    );
    expect(bridge.named('look_status')).toHaveLength(1);
    expect(bridge.named('footage_status')).toHaveLength(1);
    expect(bridge.named('backup_status')).toHaveLength(1);
    expect(bridge.named('stats')).toHaveLength(0);
  });

  const running = { engine_running: true };
  it.each<[string, Partial<SessionSnapshot>, boolean, string]>([
    ['a paired camera without a job goes to camera without resuming', { camera, logged_in: false }, false, 'Live camera'],
    ['a paired camera with a job resumes, then camera', { camera, job: job(false) }, true, 'Live camera'],
    ['a signed-in user with pending uploads resumes, then progress', { pending: 3 }, true, 'Upload photos'],
    ['a job watching exports with nothing pending resumes, then progress', { job: job(true) }, true, 'Upload photos'],
    ['a signed-out user with pending rows stays home', { logged_in: false, pending: 4 }, false, 'Home'],
    ['nothing to resume stays home', {}, false, 'Home'],
    // A page loaded again in a program whose workers run leaves them as they are.
    ['workers running for a camera with a job: camera, no resume', { ...running, camera, job: job(false) }, false, 'Live camera'],
    ['workers running with pending uploads: progress, no resume', { ...running, pending: 3 }, false, 'Upload photos'],
    ['workers running for a watched folder: progress, no resume', { ...running, job: job(true) }, false, 'Upload photos'],
  ])('%s', async (_name, over, resumes, entry) => {
    quietStatuses(bridge);
    const first = snapshot(over);
    bridge.on('session', first).on('resume_pending', { ...first, engine_running: true });
    await mount(<AppShell />);
    expect(bridge.named('resume_pending')).toHaveLength(resumes ? 1 : 0);
    expect(current()).toBe(entry);
  });

  it('keeps a failed resume as an alert above every screen, and still changes screen', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ pending: 2 })).refuse('resume_pending', 'sign in to resume the pending uploads');
    await mount(<AppShell />);
    expect(current()).toBe('Upload photos');
    expect(alerts()).toContain('sign in to resume the pending uploads');
    await click(button('Home', rail()));
    expect(heading()).toBe('Marigold Studio');
    expect(alerts()).toContain('sign in to resume the pending uploads');
  });

  it('signed out with pending rows: "Upload photos" opens sign-in', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ logged_in: false, pending: 4, company_name: null, user_name: null }));
    await mount(<AppShell />);
    await click(button('Upload photos', rail()));
    expect(heading()).toBe('Sign in');
    expect(current()).toBe('Upload photos');
  });
});

function buttons(root: ParentNode): HTMLButtonElement[] {
  return [...root.querySelectorAll('button')] as HTMLButtonElement[];
}

describe('the refusal of the start-up resume', () => {
  const refusal = (what: string) => `${what} while the pairing was being checked with the service; nothing was resumed.`;
  const readOnly = 'save settings: read-only file system (os error 30)';

  // Camera mode with a job: the resume waits for the service's camera
  // session, and meanwhile Home is on screen and in the user's hands.
  async function resumeWaiting() {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ camera, job: job(false) }));
    await mount(<AppShell />);
    expect(bridge.waiting('resume_pending').name).toBe('resume_pending');
    expect(heading()).toBe('Marigold Studio');
  }

  // A command of the user's that ends what the resume would take up, sent
  // from its screen and left waiting for its answer; what the refusal says
  // of it; and its answer.
  const commands: Array<[string, string, string, () => Promise<void>, SessionSnapshot]> = [
    [
      'a disconnect',
      'camera_disconnect',
      'The camera was disconnected',
      async () => {
        await click(button('Live camera', rail()));
        await click(button('Disconnect this companion'));
        await click(button('Disconnect'));
      },
      snapshot(),
    ],
    [
      'a sign-out',
      'sign_out',
      'You signed out',
      async () => {
        await click(button('Settings', rail()));
        await click(button('Sign out'));
      },
      snapshot({ logged_in: false, company_name: null, user_name: null }),
    ],
  ];

  describe.each(commands)('caused by %s during the wait', (_name, command, what, send, answer) => {
    const shown = () => alerts().filter((a) => a === refusal(what));

    it('answered before the refusal: nothing is shown', async () => {
      await resumeWaiting();
      await send();
      bridge.answer(command, answer);
      await settle();
      bridge.fail('resume_pending', refusal(what));
      await settle();
      expect(shown()).toEqual([]);
      await click(button('Home', rail()));
      expect(alerts()).toEqual([]);
    });

    it('answered after the refusal: the refusal is held, then dropped', async () => {
      await resumeWaiting();
      await send();
      bridge.fail('resume_pending', refusal(what));
      await settle();
      expect(shown()).toEqual([]);
      bridge.answer(command, answer);
      await settle();
      expect(shown()).toEqual([]);
      await click(button('Home', rail()));
      expect(alerts()).toEqual([]);
    });

    it('failed after the refusal: the refusal is held, then shown', async () => {
      await resumeWaiting();
      await send();
      bridge.fail('resume_pending', refusal(what));
      await settle();
      expect(shown()).toEqual([]);
      bridge.fail(command, readOnly);
      await settle();
      expect(shown()).toEqual([refusal(what)]);
    });
  });

  it('not caused by the user: shown, kept by a failed command, gone once a later one succeeds', async () => {
    await resumeWaiting();
    bridge.fail('resume_pending', refusal('The service ended the camera session'));
    await settle();
    expect(current()).toBe('Live camera');
    expect(alerts()).toEqual([refusal('The service ended the camera session')]);
    await click(button('Disconnect this companion'));
    bridge.refuse('camera_disconnect', readOnly);
    await click(button('Disconnect'));
    expect(alerts()).toEqual([refusal('The service ended the camera session'), readOnly]);
    await click(button('Home', rail()));
    expect(alerts()).toEqual([refusal('The service ended the camera session')]);

    await click(button('Live camera', rail()));
    await click(button('Disconnect this companion'));
    bridge.on('camera_disconnect', snapshot());
    await click(button('Disconnect'));
    expect(alerts()).toEqual([]);
    await click(button('Home', rail()));
    expect(alerts()).toEqual([]);
  });
});

describe('rail', () => {
  it.each<[string, Partial<SessionSnapshot>, string[]]>([
    [
      'signed in',
      {},
      [
        'Home',
        'Studio opens a window',
        'Back up a card',
        'Upload photos',
        'Live camera',
        'Collect RAWs',
        'Sort video',
        'Video look',
        'Settings',
      ],
    ],
    ['camera mode', { camera }, ['Home', 'Studio opens a window', 'Live camera', 'Settings']],
    [
      'watching exports',
      { job: job(true) },
      [
        'Home',
        'Studio opens a window',
        'Back up a card',
        'Upload photos',
        'Collect RAWs',
        'Sort video',
        'Video look',
        'Settings',
      ],
    ],
  ])('%s', async (_name, over, entries) => {
    quietStatuses(bridge);
    bridge.on('session', snapshot(over)).on('resume_pending', snapshot(over));
    await mount(<AppShell />);
    expect(buttonNames(rail())).toEqual(entries);
  });

  it('opens the card backup from the rail and from Home, each time with its status', async () => {
    quietStatuses(bridge);
    const running = { running: true, progress: null, report: null, stopped: false, error: null };
    bridge.on('session', snapshot()).on('backup_status', running);
    await mount(<AppShell />);
    const before = bridge.named('backup_status').length;
    await click(button('Back up a card', rail()));
    expect(current()).toBe('Back up a card');
    expect(heading()).toBe('Back up a card');
    expect(bridge.named('backup_status')).toHaveLength(before + 1);
    expect(text(document.querySelector('.screen')!)).toContain('Reading the card…');
    // The running backup shows in the activity line too.
    expect(text(rail().querySelector('.activity [role="status"]')!)).toBe('Backing up a card');
    await click(button('Back', document.querySelector('.screen')!));
    expect(current()).toBe('Home');
    await click(button(/^Back up a card/, document.querySelector('.home')!));
    expect(heading()).toBe('Back up a card');
    expect(bridge.named('backup_status')).toHaveLength(before + 2);
  });

  it('shows the signed-in company above the user, only when signed in', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot());
    await mount(<AppShell />);
    const account = rail().querySelector('.rail-account')!;
    expect(text(account.querySelector('strong')!)).toBe('Marigold Studio');
    expect(parts(account)).toBe('Marigold Studio Asha Rao');
  });

  it('follows upload progress in the activity line, and leaves it out when idle', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot());
    await mount(<AppShell />);
    bridge.emit('upload-progress', stats({ total: 10, completed: 4, bytes_done: 50, bytes_total: 200, running: true }));
    await settle();
    const line = rail().querySelector('.activity')!;
    expect(text(line.querySelector('[role="status"]')!)).toBe('Uploading: 4 of 10');
    expect(line.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('25');
    // Home repeats it as a status line.
    expect(text(document.querySelector('.home [role="status"]')!)).toBe('Uploading: 4 of 10');
    await click(line as HTMLElement);
    expect(current()).toBe('Upload photos');
    bridge.emit('upload-progress', stats({ total: 0 }));
    await settle();
    expect(rail().querySelector('.activity')).toBeNull();
  });

  // Every photo left is on a drive that does not answer: the engine naps
  // (`running` false) and the job goes on once the drive answers.
  it('keeps the upload line while its photos wait on a drive that does not answer, and says why', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ job: job(false), pending: 12 }));
    await mount(<AppShell />);
    const drive = '/media/asha/Vikram wedding reception card 3 of 4';
    const waiting = stats({ total: 12, uploading: 3, queued: 9, bytes_done: 441, bytes_total: 1818, not_answering: [drive] });
    bridge.emit('upload-progress', waiting);
    await settle();
    const said = `Upload waiting: ${drive} is not answering`;
    const line = rail().querySelector('.activity')!;
    expect(text(line.querySelector('[role="status"]')!)).toBe(said);
    expect(line.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('24');
    const home = document.querySelector('.home [role="status"]')!;
    expect(text(home)).toBe(said);
    // The drive is drawn as a path, to be cut in its middle, whole on hover.
    for (const where of [line, home]) {
      const path = where.querySelector('.path-middle')!;
      expect(path.getAttribute('title')).toBe(drive);
      expect(text(path)).toBe(drive);
    }
    // The line leads to the job.
    await click(line as HTMLElement);
    expect(current()).toBe('Upload photos');
    // The drive answers: its photos go on.
    bridge.emit('upload-progress', { ...waiting, running: true, not_answering: [] });
    await settle();
    expect(text(rail().querySelector('.activity [role="status"]')!)).toBe('Uploading: 0 of 12');
  });

  it('shows a backup over an upload, then the upload again once the backup ends', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot());
    await mount(<AppShell />);
    const running = { running: true, progress: null, report: null, stopped: false, error: null };
    bridge.emit('upload-progress', stats({ total: 10, completed: 1, running: true }));
    bridge.emit('backup-progress', running);
    await settle();
    expect(text(rail().querySelector('.activity')!)).toBe('Backing up a card');
    bridge.emit('backup-progress', { ...running, running: false });
    await settle();
    expect(text(rail().querySelector('.activity')!)).toBe('Uploading: 1 of 10');
  });
});

describe('the snapshot after the queue drains', () => {
  const uploadState = () => text(document.querySelector('.tool-state') ?? document.createElement('i'));

  it('asks for a fresh snapshot once per drained stretch, so Home stops saying "In progress"', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ pending: 3 })).on('resume_pending', snapshot({ pending: 3, engine_running: true }));
    await mount(<AppShell />);
    await click(button('Home', rail()));
    expect(uploadState()).toBe('In progress');
    const atStart = bridge.named('session').length;

    bridge.emit('upload-progress', stats({ total: 3, queued: 2, uploading: 1 }));
    await settle();
    expect(bridge.named('session')).toHaveLength(atStart);

    bridge.on('session', snapshot({ pending: 0 }));
    bridge.emit('upload-progress', stats({ total: 3, completed: 3 }));
    await settle();
    expect(bridge.named('session')).toHaveLength(atStart + 1);
    expect(uploadState()).toBe('');
    // Idle events after that ask nothing more.
    bridge.emit('upload-progress', stats({ total: 3, completed: 3 }));
    bridge.emit('upload-progress', stats({ total: 0 }));
    await settle();
    expect(bridge.named('session')).toHaveLength(atStart + 1);
  });

  it('asks nothing when the rows still counted are the failed ones', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ pending: 1 })).on('resume_pending', snapshot({ pending: 1 }));
    await mount(<AppShell />);
    const atStart = bridge.named('session').length;
    bridge.emit('upload-progress', stats({ total: 4, completed: 3, failed: 1 }));
    await settle();
    expect(bridge.named('session')).toHaveLength(atStart);
  });
});

describe('focus follows the screen', () => {
  it('puts the focus on the heading of each screen shown, and on the first field of sign-in', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ logged_in: false, company_name: null, user_name: null }));
    await mount(<AppShell />);
    expect(document.activeElement).toBe(document.querySelector('.screen h1'));
    expect(heading()).toBe('Tarvix Studio');
    await click(button('Settings', rail()));
    expect(document.activeElement).toBe(document.querySelector('.screen h1'));
    expect(heading()).toBe('Settings');
    await click(button('Upload photos', rail()));
    expect(heading()).toBe('Sign in');
    expect(document.activeElement).toBe(document.querySelector('input[name="phone"]'));
  });

  it('opens each screen at the top of the pane, whatever the last one was scrolled to', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot());
    await mount(<AppShell />);
    const pane = document.querySelector('main.content') as HTMLElement;
    pane.scrollTop = 400;
    await click(button('Settings', rail()));
    expect(heading()).toBe('Settings');
    expect(pane.scrollTop).toBe(0);
  });

  it('waits on the screen while it loads, then moves to its heading', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ pending: 2 })).on('resume_pending', snapshot({ pending: 2 }));
    bridge.on('stats', () => new Promise(() => {}));
    await mount(<AppShell />);
    expect(document.activeElement).toBe(document.querySelector('.screen'));
    bridge.emit('upload-progress', stats({ total: 2, queued: 2 }));
    await settle();
    expect(heading()).toBe('Uploading');
    expect(document.activeElement).toBe(document.querySelector('.screen h1'));
  });
});

describe('the narrow window\'s top bar', () => {
  afterEach(() => vi.restoreAllMocks());
  const width = (narrow: boolean) =>
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (q: string) =>
        ({
          matches: narrow && q === NARROW_QUERY,
          media: q,
          addEventListener: () => {},
          removeEventListener: () => {},
        }) as unknown as MediaQueryList,
    );

  it.each([true, false])('narrow %s: the entries are named by their labels, as tooltips only in the top bar', async (narrow) => {
    width(narrow);
    quietStatuses(bridge);
    bridge.on('session', snapshot());
    await mount(<AppShell />);
    bridge.emit('upload-progress', stats({ total: 10, completed: 4, bytes_done: 50, bytes_total: 200, running: true }));
    await settle();
    const entries = [...rail().querySelectorAll('.rail-entry')] as HTMLElement[];
    expect(entries.map((e) => text(e.querySelector('.rail-label')!))).toEqual([
      'Home',
      'Studio',
      'Back up a card',
      'Upload photos',
      'Live camera',
      'Collect RAWs',
      'Sort video',
      'Video look',
      'Settings',
    ]);
    expect(entries.map((e) => e.getAttribute('title'))).toEqual(
      entries.map((e) => (narrow ? text(e.querySelector('.rail-label')!) : null)),
    );
    // The activity, cut short on one line in the top bar, is whole in its tooltip.
    expect(rail().querySelector('.activity')!.getAttribute('title')).toBe(narrow ? 'Uploading: 4 of 10' : null);
  });
});

describe('opening Studio', () => {
  it('disables the entry while opening, shows a failure until the next attempt', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot());
    await mount(<AppShell />);
    await click(button('Studio opens a window', rail()));
    expect(button('Studio opening…', rail()).disabled).toBe(true);
    expect(button('Opening Studio…').disabled).toBe(true);
    bridge.fail('open_studio', 'Studio could not be opened: no display');
    await settle();
    expect(alerts()).toEqual(['Studio could not be opened: no display']);
    await click(button('Open Studio'));
    expect(alerts()).toEqual([]);
    bridge.answer('open_studio', null);
    await settle();
    expect(button('Studio opens a window', rail()).disabled).toBe(false);
    expect(bridge.named('open_studio')).toHaveLength(2);
  });
});

describe('navigation', () => {
  it('opens Collect RAWs from the rail and from its Home tool; Back returns home', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot());
    await mount(<AppShell />);
    await click(button('Collect RAWs', rail()));
    expect(heading()).toBe('Collect selected RAWs');
    await click(button('Back'));
    expect(heading()).toBe('Marigold Studio'); // home, with the signed-in company
    const tool = [...document.querySelectorAll('.tools button')].find((b) =>
      (b.textContent ?? '').includes('Collect selected RAWs'),
    ) as HTMLElement;
    await click(tool);
    expect(heading()).toBe('Collect selected RAWs');
  });

  it('the rail and Home lead to the Sort video and Video look screens, which go back home', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot()).on('footage_tools', { found: true });
    bridge.on('footage_status', {
      running: false,
      progress: null,
      outcome: null,
      stopped: false,
      error: null,
      undated: [],
      same_day_without_times: [],
    });
    bridge.on('look_status', { running: false, progress: null, outcome: null, stopped: false, error: null });
    await mount(<AppShell />);
    await click(button('Sort video', rail()));
    expect(heading()).toBe('Sort video footage');
    expect(current()).toBe('Sort video');
    await click(button('Back', document.querySelector('main')!));
    expect(heading()).toBe('Marigold Studio');
    const tool = [...document.querySelectorAll('.tools .tool')].find((t) => text(t.querySelector('.tool-name')!) === 'Apply a look to video');
    await click(tool as HTMLElement);
    expect(heading()).toBe('Apply a look to video');
    expect(current()).toBe('Video look');
  });

  it('keeps a screen when its own entry is clicked, rebuilds it after leaving', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot());
    await mount(<AppShell />);
    await click(button('Upload photos', rail()));
    expect(heading()).toBe('New upload');
    expect(bridge.named('list_functions')).toHaveLength(1);
    await click(button('Upload photos', rail()));
    expect(bridge.named('list_functions')).toHaveLength(1);
    await click(button('Home', rail()));
    await click(button('Upload photos', rail()));
    expect(bridge.named('list_functions')).toHaveLength(2);
  });

  it('a sign-in with upload work goes to progress and resumes; without, home', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ logged_in: false, company_name: null, user_name: null }));
    await mount(<AppShell />);
    await click(button('Upload photos', rail()));
    expect(heading()).toBe('Sign in');
    bridge
      .on('login_request', { phone: '+919876543210', expires_in_seconds: 300 })
      .on('login_verify', { logged_in: true, companies: [] })
      .on('session', snapshot({ pending: 5 }))
      .refuse('resume_pending', 'ignored failure');
    await type(field('WhatsApp number'), '+91 98765 43210');
    await click(button('Send code'));
    await type(field('6-digit code'), '123456');
    await click(button('Verify'));
    expect(current()).toBe('Upload photos');
    expect(bridge.named('resume_pending')).toHaveLength(1);
    expect(alerts()).toEqual([]);
  });

  it('a sign-in beside a paired camera whose workers run leaves them be', async () => {
    quietStatuses(bridge);
    const signedOut: Partial<SessionSnapshot> = {
      camera,
      job: job(false),
      pending: 2,
      engine_running: true,
      logged_in: false,
      company_name: null,
      user_name: null,
    };
    bridge.on('session', snapshot(signedOut)).on('resume_pending', snapshot(signedOut));
    await mount(<AppShell />);
    expect(current()).toBe('Live camera');
    const resumedBefore = bridge.named('resume_pending').length;
    await click(button('Home', rail()));
    await click(button('Sign in'));
    expect(heading()).toBe('Sign in');
    bridge
      .on('login_request', { phone: '+911234567890', expires_in_seconds: 300 })
      .on('login_verify', { logged_in: true, companies: [] })
      .on('session', snapshot({ ...signedOut, logged_in: true }));
    await type(field('WhatsApp number'), '+91 12345 67890');
    await click(button('Send code'));
    await type(field('6-digit code'), '123456');
    await click(button('Verify'));
    expect(bridge.named('session').length).toBeGreaterThan(1);
    expect(document.querySelector('.screen .progress')).not.toBeNull();
    expect(bridge.named('resume_pending')).toHaveLength(resumedBefore);
  });

  it('settings signing out lands on home; Back goes to camera in camera mode', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot()).on('sign_out', snapshot({ logged_in: false }));
    await mount(<AppShell />);
    await click(button('Settings', rail()));
    expect(heading()).toBe('Settings');
    await click(button('Sign out'));
    expect(current()).toBe('Home');
    expect(heading()).toBe('Tarvix Studio');
  });

  it('Back from settings in camera mode opens the camera screen', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ camera }));
    await mount(<AppShell />);
    await click(button('Settings', rail()));
    await click(button('Back'));
    expect(current()).toBe('Live camera');
  });

  it('a sign-in without upload work goes home', async () => {
    quietStatuses(bridge);
    bridge.on('session', snapshot({ logged_in: false, company_name: null, user_name: null }));
    await mount(<AppShell />);
    await click(button('Upload photos', rail()));
    bridge
      .on('login_request', { phone: '+919876543210', expires_in_seconds: 300 })
      .on('login_verify', { logged_in: false, companies: [{ company_id: 'c2', company_name: 'Lotus Films', role: 'crew' }] })
      .on('select_company', snapshot({ company_name: 'Lotus Films' }));
    await type(field('WhatsApp number'), '+91 98765 43210');
    await click(button('Send code'));
    await type(field('6-digit code'), '123456');
    await click(button('Verify'));
    await click(button('Lotus Films crew'));
    expect(current()).toBe('Home');
    expect(heading()).toBe('Lotus Films');
    expect(bridge.named('resume_pending')).toHaveLength(0);
  });

  it('a started upload refreshes the snapshot and opens progress', async () => {
    quietStatuses(bridge);
    const fn = {
      wedding_id: 'w1', wedding_title: 'Ria & Dev', couple_names: '', wedding_status: 'active',
      function_id: 'f1', function_name: 'Haldi', date: null, start_time: null, venue: null, position: 0, photo_count: 0,
    };
    bridge.on('session', snapshot()).on('list_functions', [fn]).on('choose_folder', '/photos/haldi')
      .on('preview_folder', { files: 3, bytes: 3000 }).on('start', { enqueued: 3, already_known: 0 });
    await mount(<AppShell />);
    await click(button('Upload photos', rail()));
    await click(button('Choose…'));
    bridge.on('session', snapshot({ pending: 3, job: job(false) }));
    await click(button('Start uploading to Haldi'));
    expect(current()).toBe('Upload photos');
    const names = bridge.names();
    expect(names.slice(names.indexOf('start'))).toEqual(['start', 'session', 'stats']);
    expect(text(document.querySelector('.screen')!)).toContain('Ria & Dev · Haldi');
  });
});
