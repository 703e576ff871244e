import './Progress.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { uploadPercent } from '../lib/activity';
import { nativeCommands, onFilesEnqueued, onUploadProgress } from '../lib/commands';
import { formatCount, formatDuration, formatSize, formatSpeed } from '../lib/format';
import { useAction, useScope, useSubscription } from '../lib/lifecycle';
import type { FailedFile, JobInfo, UploadStats } from '../lib/types/upload';
import { ErrorBox, focusIsIdle, MiddlePath, PathInWords, ProgressBar, Spinner, useConfirm, useLateError } from '../ui';

interface ProgressProps {
  job: JobInfo | null;
  onNewUpload: () => Promise<void>;
}

export const STOP_WATCHING_QUESTION = 'Stop watching and drop the remaining queue? Files on disk are not touched.';
export const STOP_UPLOADING_QUESTION = 'Stop uploading and drop the remaining queue? Files on disk are not touched.';
// After the folder (a drive that stopped answering), which the line cuts in the middle.
const notAnsweringText = 'is not answering; its photos wait';

export interface ProgressView {
  percent: number;
  active: number;
  allDone: boolean;
  finishedWithFailures: boolean;
  watching: boolean;
  title: string;
}

export function progressView(stats: UploadStats, job: JobInfo | null): ProgressView {
  const percent = uploadPercent(stats);
  const active = stats.queued + stats.uploading + stats.uploaded;
  const allDone = active === 0 && stats.failed === 0 && stats.total > 0;
  const finishedWithFailures = active === 0 && stats.failed > 0;
  const watching = job !== null && job.watch_exports === true;
  let title: string;
  if (watching && active === 0 && !finishedWithFailures) title = stats.paused ? 'Uploads paused' : 'Watching Lightroom exports';
  else if (allDone) title = 'All uploaded';
  else if (finishedWithFailures) title = 'Finished with failures';
  else if (stats.paused) title = 'Paused';
  else title = 'Uploading';
  return { percent, active, allDone, finishedWithFailures, watching, title };
}

export function ProgressScreen({ job, onNewUpload }: ProgressProps) {
  const scope = useScope();
  const ask = useConfirm();
  const { busy, error, failures, run } = useAction(scope);
  const [stats, setStats] = useState<UploadStats | null>(null);
  const [failedFiles, setFailedFiles] = useState<FailedFile[]>([]);
  const [queuedSinceStart, setQueuedSinceStart] = useState(0);
  const failedRequest = useRef(0);

  useEffect(() => {
    scope.guard(nativeCommands.stats()).then(setStats, () => {});
  }, [scope]);
  useSubscription(scope, onUploadProgress, setStats);
  useSubscription(scope, onFilesEnqueued, (count: number) => {
    if (typeof count === 'number' && Number.isFinite(count)) setQueuedSinceStart((n) => n + count);
  });

  // The screen opens before its first numbers: once they are drawn, focus
  // that waited on the screen moves to its heading.
  const headingRef = useRef<HTMLHeadingElement>(null);
  const loaded = stats !== null;
  useEffect(() => {
    if (loaded && focusIsIdle()) headingRef.current?.focus({ preventScroll: true });
  }, [loaded]);

  // The engine's failure that comes while the screen is shown comes into view.
  const lateEngineError = useLateError(stats?.last_error, stats !== null);

  // The list of failed files follows the failed count.
  const failedCount = stats?.failed;
  useEffect(() => {
    if (failedCount === undefined) return;
    const request = ++failedRequest.current;
    if (failedCount === 0) {
      setFailedFiles([]);
      return;
    }
    scope.guard(nativeCommands.failedList()).then(
      (list) => {
        if (request === failedRequest.current) setFailedFiles(list);
      },
      () => {},
    );
  }, [failedCount, scope]);

  if (!stats) {
    return (
      <section class="progress">
        <p class="muted">
          <Spinner /> Loading…
        </p>
      </section>
    );
  }

  const v = progressView(stats, job);
  // Nothing moves while paused, with nothing left, or while the engine naps
  // (what is left waits on a drive that does not answer): no speed, no time
  // left.
  const idle = stats.paused || v.active === 0 || !stats.running;
  const controlsRun = v.watching || (!v.allDone && !v.finishedWithFailures);

  const stop = async () => {
    const yes = await scope.guard(ask(v.watching ? STOP_WATCHING_QUESTION : STOP_UPLOADING_QUESTION));
    if (!yes) return;
    await run(async () => {
      await scope.guard(nativeCommands.cancelJob());
      await scope.guard(onNewUpload());
    });
  };

  return (
    <section class="progress">
      <div class="header-row">
        <div class="header-text">
          <h1 ref={headingRef} tabIndex={-1}>
            {v.title}
          </h1>
          {job && (
            <p class="small muted">
              {job.wedding_title} · <strong>{job.function_name}</strong>
            </p>
          )}
        </div>
        <span class="percent">{Math.floor(v.percent)}%</span>
      </div>
      <ProgressBar percent={v.percent} done={v.allDone} label="Upload progress" />

      <div class="counts">
        <div>
          <span class="count">{formatCount(stats.completed)}</span>
          <span class="count-label">Done</span>
        </div>
        <div>
          <span class="count">{formatCount(stats.uploading + stats.uploaded)}</span>
          <span class="count-label">In flight</span>
        </div>
        <div>
          <span class="count">{formatCount(stats.queued)}</span>
          <span class="count-label">Queued</span>
        </div>
        <div>
          <span class={`count${stats.failed > 0 ? ' bad' : ''}`}>{formatCount(stats.failed)}</span>
          <span class="count-label">Failed</span>
        </div>
      </div>

      <dl class="details">
        <dt>Transferred</dt>
        <dd>
          {formatSize(stats.bytes_done)} of {formatSize(stats.bytes_total)}
        </dd>
        <dt>Speed</dt>
        <dd>{idle ? '—' : formatSpeed(stats.speed_bps)}</dd>
        <dt>ETA</dt>
        <dd>{idle ? '—' : formatDuration(stats.eta_s)}</dd>
        <dt>Current</dt>
        <dd class="ellipsis" title={stats.current_file ?? undefined}>
          {stats.current_file ?? '—'}
        </dd>
        {job && (
          <>
            <dt>Folder</dt>
            <dd>
              <MiddlePath path={job.folder} />
            </dd>
          </>
        )}
      </dl>

      {stats.not_answering.map((folder) => (
        <p key={folder} class="small warn not-answering" role="status">
          <PathInWords text={`${folder} ${notAnsweringText}`} path={folder} />
        </p>
      ))}
      {v.watching && (
        <p class="small muted">
          Export JPEGs from Lightroom Classic to this folder. Keep this app open. New exports still queue while uploads
          are paused.
        </p>
      )}
      {queuedSinceStart > 0 && (
        <p class="small muted">
          Watching the folder: {formatCount(queuedSinceStart)} new file(s) added since start.
        </p>
      )}
      {stats.last_error && !v.allDone && <ErrorBox reveal={lateEngineError}>{stats.last_error}</ErrorBox>}
      {error !== null && <ErrorBox reveal={failures}>{error}</ErrorBox>}

      {failedFiles.length > 0 && stats.failed > 0 && (
        <div class="card failed-card">
          <div class="header-row failed-header">
            <h2>Failed ({formatCount(stats.failed)})</h2>
            <button
              type="button"
              class="btn"
              disabled={busy}
              onClick={() => void run(async () => void (await scope.guard(nativeCommands.retryFailed())))}
            >
              Retry all
            </button>
          </div>
          <ul class="failed-list">
            {failedFiles.map((f) => (
              <li key={f.id}>
                <div>
                  <strong title={f.path}>{f.filename}</strong>{' '}
                  <span class="muted">
                    · {formatSize(f.size)} · {f.attempts} attempt(s)
                  </span>
                </div>
                <div class="bad failure-reason">{f.error ?? 'unknown error'}</div>
              </li>
            ))}
          </ul>
        </div>
      )}

      <div class="row actions actions-bar">
        {controlsRun && stats.paused && (
          <button
            type="button"
            class="btn btn-primary"
            disabled={busy}
            onClick={() => void run(async () => void (await scope.guard(nativeCommands.resume())))}
          >
            Resume
          </button>
        )}
        {controlsRun && !stats.paused && (
          <button
            type="button"
            class="btn"
            disabled={busy}
            onClick={() => void run(async () => void (await scope.guard(nativeCommands.pause())))}
          >
            Pause
          </button>
        )}
        {!v.watching && (v.allDone || v.finishedWithFailures) && (
          <button
            type="button"
            class="btn btn-primary"
            disabled={busy}
            onClick={() => void run(async () => scope.guard(onNewUpload()))}
          >
            New upload
          </button>
        )}
        {v.watching && (
          <button type="button" class="btn btn-danger" disabled={busy} onClick={() => void stop()}>
            Stop watching
          </button>
        )}
        {!v.watching && !v.allDone && (
          <button type="button" class="btn btn-danger" disabled={busy} onClick={() => void stop()}>
            Stop
          </button>
        )}
      </div>
    </section>
  );
}
