import { describe, expect, it, vi } from 'vitest';
import {
  progressView,
  ProgressScreen,
  STOP_UPLOADING_QUESTION,
  STOP_WATCHING_QUESTION,
} from '../src/screens/Progress';
import type { JobInfo, UploadStats } from '../src/lib/types/upload';
import { ConfirmHost } from '../src/ui';
import {
  alerts,
  button,
  buttonNames,
  click,
  jobInfo,
  mount,
  parts,
  settle,
  stats,
  text,
  unmount,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();

const job = (watch: boolean): JobInfo => jobInfo({ watch_exports: watch });

async function open(first: UploadStats | null, j: JobInfo | null = job(false)) {
  const onNewUpload = vi.fn(() => Promise.resolve());
  if (first) bridge.on('stats', first);
  bridge.on('failed_list', []);
  await mount(
    <ConfirmHost>
      <ProgressScreen job={j} onNewUpload={onNewUpload} />
    </ConfirmHost>,
  );
  return { onNewUpload };
}

function actionButtons(): string[] {
  return buttonNames(document.querySelector('.actions')!);
}

function title(): string {
  return text(document.querySelector('h1')!);
}

describe('upload progress: title and buttons', () => {
  it.each<[string, Partial<UploadStats>, boolean, string, string[]]>([
    ['watching, nothing left', { total: 4, completed: 4 }, true, 'Watching Lightroom exports', ['Pause', 'Stop watching']],
    ['watching, paused', { total: 4, completed: 4, paused: true }, true, 'Uploads paused', ['Resume', 'Stop watching']],
    ['watching, with work', { total: 4, queued: 2, completed: 2 }, true, 'Uploading', ['Pause', 'Stop watching']],
    ['watching, finished with failures', { total: 4, completed: 3, failed: 1 }, true, 'Finished with failures', ['Pause', 'Stop watching']],
    ['all done', { total: 4, completed: 4 }, false, 'All uploaded', ['New upload']],
    ['finished with failures', { total: 4, completed: 3, failed: 1 }, false, 'Finished with failures', ['New upload', 'Stop']],
    ['paused', { total: 4, queued: 3, completed: 1, paused: true }, false, 'Paused', ['Resume', 'Stop']],
    ['empty and not watched', { total: 0 }, false, 'Uploading', ['Pause', 'Stop']],
  ])('%s', async (_name, over, watch, expectedTitle, expectedButtons) => {
    await open(stats(over), job(watch));
    expect(title()).toBe(expectedTitle);
    expect(actionButtons()).toEqual(expectedButtons);
  });

  it('shows only a spinner until the first stats', async () => {
    bridge.refuse('stats', 'ignored');
    await open(null);
    expect(text(document.querySelector('.progress')!)).toBe('Loading…');
    bridge.emit('upload-progress', stats({ total: 1, queued: 1 }));
    await settle();
    expect(title()).toBe('Uploading');
  });
});

describe('upload progress: figures', () => {
  it('draws the bar unrounded and the number rounded down', async () => {
    await open(stats({ total: 10, queued: 1, completed: 9, bytes_done: 997, bytes_total: 1000 }));
    expect(text(document.querySelector('.percent')!)).toBe('99%');
    const bar = document.querySelector('[role="progressbar"]') as HTMLElement;
    expect(bar.getAttribute('aria-valuenow')).toBe('99');
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('99.7%');
  });

  it('fills the bar in the success colour when all done, and hides the engine error', async () => {
    await open(stats({ total: 2, completed: 2, bytes_done: 10, bytes_total: 10, last_error: 'reserve: 502 Bad Gateway' }));
    expect(document.querySelector('.bar')!.classList.contains('bar-done')).toBe(true);
    expect(alerts()).toEqual([]);
  });

  it('says which drive does not answer and that its photos wait', async () => {
    await open(stats({ total: 6, queued: 4, completed: 2, not_answering: ['/media/asha/EOS_DIGITAL', '/mnt/share'] }));
    const lines = [...document.querySelectorAll('.not-answering')];
    expect(lines.map((l) => text(l))).toEqual([
      '/media/asha/EOS_DIGITAL is not answering; its photos wait',
      '/mnt/share is not answering; its photos wait',
    ]);
    expect(lines.every((l) => l.getAttribute('role') === 'status')).toBe(true);
    expect(alerts()).toEqual([]);
    bridge.emit('upload-progress', stats({ total: 6, queued: 2, completed: 4 }));
    await settle();
    expect(document.querySelectorAll('.not-answering').length).toBe(0);
  });

  it('shows the engine error while work is left', async () => {
    await open(stats({ total: 2, queued: 2, last_error: 'reserve: 502 Bad Gateway' }));
    expect(alerts()).toEqual(['reserve: 502 Bad Gateway']);
  });

  it('writes counts, sizes, speed and time left', async () => {
    await open(
      stats({
        total: 150000,
        queued: 100000,
        uploading: 2,
        uploaded: 1,
        completed: 49997,
        failed: 0,
        bytes_done: 1536,
        bytes_total: 1048576,
        speed_bps: 2048,
        eta_s: 7322,
        current_file: 'DSC_0001.JPG',
        running: true,
      }),
    );
    const counts = [...document.querySelectorAll('.counts > div')].map((d) => parts(d));
    expect(counts).toEqual(['49,997 Done', '3 In flight', '1,00,000 Queued', '0 Failed']);
    const details = [...document.querySelectorAll('.details dd')].map((d) => text(d));
    expect(details).toEqual(['1.5 KB of 1.0 MB', '2.0 KB/s', '2h 2m', 'DSC_0001.JPG', '/photos/haldi']);
    expect(text(document.querySelector('.progress p.small')!)).toBe('Ria & Dev · Haldi');
  });

  it('shows "—" for speed and time left while paused, and for no current file', async () => {
    await open(stats({ total: 3, queued: 3, paused: true, speed_bps: 5000, eta_s: 12 }));
    const details = [...document.querySelectorAll('.details dd')].map((d) => text(d));
    expect(details.slice(1, 4)).toEqual(['—', '—', '—']);
  });

  // Photos wait on a drive that does not answer and the engine naps: the
  // statistics of the seconds before must not read as a speed it still
  // goes at. Three photos in flight, read whole before the drive stopped,
  // and nine queued: no speed, no time left, and the job not "done".
  it.each<[string, Partial<UploadStats>, string, string[]]>([
    [
      'nothing moves while the engine naps',
      { total: 12, uploading: 3, queued: 9, bytes_done: 441000, bytes_total: 1818000, speed_bps: 55913, eta_s: 24.6 },
      '24%',
      ['—', '—'],
    ],
    [
      'every byte counted while photos are still queued and in flight',
      { total: 12, uploading: 3, queued: 9, bytes_done: 1818000, bytes_total: 1818000, running: true, speed_bps: 4096 },
      '99%',
      ['4.0 KB/s', '—'],
    ],
    [
      'more bytes counted than the queue holds, photos in flight',
      { total: 12, uploaded: 3, bytes_done: 1900000, bytes_total: 1818000, running: true },
      '99%',
      ['—', '—'],
    ],
  ])('%s', async (_name, over, percent, speedAndEta) => {
    await open(stats({ not_answering: ['/media/asha/EOS_DIGITAL'], ...over }));
    expect(text(document.querySelector('.percent')!)).toBe(percent);
    const bar = document.querySelector('[role="progressbar"]') as HTMLElement;
    expect(bar.getAttribute('aria-valuenow')).toBe(percent.replace('%', ''));
    expect(parseFloat((bar.firstElementChild as HTMLElement).style.width)).toBeLessThan(100);
    expect(bar.classList.contains('bar-done')).toBe(false);
    const details = [...document.querySelectorAll('.details dd')].map((d) => text(d));
    expect(details.slice(1, 3)).toEqual(speedAndEta);
  });

  it('adds up the watcher\u2019s new files while the screen is shown', async () => {
    await open(stats({ total: 1, queued: 1 }), job(true));
    for (const n of [2, 3, 1, 1, 1]) bridge.emit('files-enqueued', n);
    await settle();
    expect(text(document.querySelector('.progress')!)).toContain('Watching the folder: 8 new file(s) added since start.');
  });
});

describe('upload progress: failed files', () => {
  const failed = [
    { id: 7, filename: 'A.JPG', path: '/p/A.JPG', size: 2048, attempts: 3, error: 'put: 403 Forbidden: expired' },
    { id: 9, filename: 'B.JPG', path: '/p/B.JPG', size: 10, attempts: 1, error: null },
  ];

  it('follow the failed count, and retry all', async () => {
    bridge.on('stats', stats({ total: 5, completed: 3, failed: 2 }));
    await mount(
      <ConfirmHost>
        <ProgressScreen job={job(false)} onNewUpload={() => Promise.resolve()} />
      </ConfirmHost>,
    );
    bridge.answer('failed_list', failed);
    await settle();
    expect(text(document.querySelector('.failed-card h2')!)).toBe('Failed (2)');
    const items = [...document.querySelectorAll('.failed-list li')].map((li) => parts(li));
    expect(items).toEqual(['A.JPG · 2.0 KB · 3 attempt(s) put: 403 Forbidden: expired', 'B.JPG · 10 B · 1 attempt(s) unknown error']);
    // The same count asks nothing more.
    bridge.emit('upload-progress', stats({ total: 5, completed: 3, failed: 2 }));
    await settle();
    expect(bridge.named('failed_list')).toHaveLength(1);
    bridge.on('retry_failed', 2);
    await click(button('Retry all'));
    expect(bridge.named('retry_failed')).toHaveLength(1);
    bridge.emit('upload-progress', stats({ total: 5, completed: 3, queued: 2 }));
    await settle();
    expect(document.querySelector('.failed-card')).toBeNull();
  });

  it('drop a list that arrives after the count changed again', async () => {
    bridge.on('stats', stats({ total: 5, failed: 1, queued: 4 }));
    await mount(
      <ConfirmHost>
        <ProgressScreen job={job(false)} onNewUpload={() => Promise.resolve()} />
      </ConfirmHost>,
    );
    bridge.emit('upload-progress', stats({ total: 5, failed: 2, queued: 3 }));
    await settle();
    bridge.answer('failed_list', failed.slice(0, 1));
    await settle();
    expect(document.querySelector('.failed-card')).toBeNull();
    bridge.answer('failed_list', failed);
    await settle();
    expect(document.querySelectorAll('.failed-list li')).toHaveLength(2);
  });
});

describe('upload progress: actions', () => {
  it.each([
    ['Pause', { total: 2, queued: 2 }, 'pause'],
    ['Resume', { total: 2, queued: 2, paused: true }, 'resume'],
  ])('%s calls its command and shows a failure', async (name, over, command) => {
    await open(stats(over));
    bridge.refuse(command, 'no engine: could not start');
    await click(button(name));
    expect(bridge.named(command)).toHaveLength(1);
    expect(alerts()).toEqual(['no engine: could not start']);
  });

  it('disables every button while an action runs', async () => {
    await open(stats({ total: 2, queued: 2 }));
    await click(button('Pause'));
    expect(actionButtons()).toEqual(['Pause', 'Stop']);
    expect([...document.querySelectorAll('.actions button')].every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    bridge.answer('pause', null);
    await settle();
    expect(button('Pause').disabled).toBe(false);
  });

  it.each([
    [false, 'Stop', STOP_UPLOADING_QUESTION],
    [true, 'Stop watching', STOP_WATCHING_QUESTION],
  ])('stopping (watching: %s) asks; no sends nothing, yes cancels then opens a new upload', async (watch, name, q) => {
    const { onNewUpload } = await open(stats({ total: 2, queued: 2 }), job(watch));
    await click(button(name));
    expect(text(document.querySelector('[role="alertdialog"] p')!)).toBe(q);
    await click(button('No'));
    expect(bridge.calls.filter((c) => c.name === 'cancel_job')).toHaveLength(0);
    expect(onNewUpload).not.toHaveBeenCalled();
    bridge.on('cancel_job', {});
    await click(button(name));
    await click(button('Yes'));
    expect(bridge.named('cancel_job')).toHaveLength(1);
    expect(onNewUpload).toHaveBeenCalledOnce();
  });

  it('a failed cancel shows its error and does not move on', async () => {
    const { onNewUpload } = await open(stats({ total: 2, queued: 2 }));
    bridge.refuse('cancel_job', 'queue: database is locked');
    await click(button('Stop'));
    await click(button('Yes'));
    expect(alerts()).toEqual(['queue: database is locked']);
    expect(onNewUpload).not.toHaveBeenCalled();
  });

  it('"New upload" asks the shell for a new upload', async () => {
    const { onNewUpload } = await open(stats({ total: 1, completed: 1 }));
    await click(button('New upload'));
    expect(onNewUpload).toHaveBeenCalledOnce();
  });
});

describe('upload progress: leaving', () => {
  it('ends both subscriptions, also one confirmed late', async () => {
    let open!: () => void;
    bridge.listenGate = new Promise<void>((r) => (open = r));
    bridge.on('stats', stats({ total: 1, queued: 1 }));
    await mount(<ProgressScreen job={null} onNewUpload={() => Promise.resolve()} />);
    unmount();
    open();
    await settle();
    expect(bridge.listeners('upload-progress')).toBe(0);
    expect(bridge.listeners('files-enqueued')).toBe(0);
    expect([...bridge.unlistened].sort()).toEqual(['files-enqueued', 'upload-progress']);
  });
});

describe('progressView', () => {
  it('caps the percent at 100 and counts 0 of 0 bytes as 0', () => {
    expect(progressView(stats({ bytes_done: 12, bytes_total: 10 }), null).percent).toBe(100);
    expect(progressView(stats({ bytes_done: 0, bytes_total: 0 }), null).percent).toBe(0);
  });
});
