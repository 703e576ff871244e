import './Backup.css';
import { useRef, useState } from 'preact/hooks';
import { jobs, nativeCommands } from '../lib/commands';
import { useFolderLook } from '../lib/folderLook';
import { FOLDER_GONE, formatCount, formatSize, lastPathPart, todayText } from '../lib/format';
import { useJob, useScope } from '../lib/lifecycle';
import type { BackupProgress, BackupReport, BackupStartArgs, BackupStatus } from '../lib/types/backup';
import {
  ErrorBox,
  MiddlePath,
  Notice,
  ProgressBar,
  TextWithPaths,
  useLateError,
  useRevealChosen,
  useViewFocus,
  WarningIcon,
} from '../ui';
import { JobFoot } from './job';

interface BackupProps {
  onBack: () => void;
}

type Busy = 'choosing';
type Which = 'card' | 'first' | 'second';

export const FOLDER_NAME_EXAMPLE = '2025-03-14 Asha Vikram Card A';

export function backupProgressLine(progress: BackupProgress | null): string {
  if (!progress) return 'Reading the card\u2026';
  return (
    `Copying and checking: ${formatCount(progress.done_files)} of ${formatCount(progress.total_files)} files, ` +
    `${formatSize(progress.done_bytes)} of ${formatSize(progress.total_bytes)}`
  );
}

export function backupPercent(progress: BackupProgress | null): number {
  if (!progress || progress.total_bytes === 0) return 0;
  return Math.floor((progress.done_bytes * 100) / progress.total_bytes);
}

export function allGood(report: BackupReport): boolean {
  return report.failures.length === 0 && report.verified === report.files;
}

export function reportHeading(report: BackupReport): string {
  if (allGood(report)) return 'Every file is backed up and checked';
  const n = report.failures.length;
  return `${formatCount(n)} ${n === 1 ? 'file is' : 'files are'} not backed up`;
}

export function reportStatusLine(report: BackupReport): string {
  const where = report.copies === 1 ? 'one drive' : 'two drives';
  const tail = allGood(report)
    ? 'Every copy was read back and matches the card.'
    : 'Each of those copies was read back and matches the card. The rest are listed below.';
  return `${formatCount(report.verified)} of ${formatCount(report.files)} files (${formatSize(report.bytes)}) are on ${where}. ${tail}`;
}

/**
 * Whether the report may say that each folder holds its checksum list: a
 * list is written only when a file was verified, and none failed to be.
 */
export function listsWritten(report: BackupReport): boolean {
  return report.verified > 0 && (report.manifest_failures ?? []).length === 0;
}

/** The arguments of `backup_start` from what the form holds. */
export function startArgs(card: string, first: string, second: string, name: string): BackupStartArgs {
  const typed = name.trim();
  return {
    source: card,
    drives: [first, second].filter((d) => d !== ''),
    name: typed !== '' ? typed : lastPathPart(card),
  };
}

export function BackupScreen({ onBack }: BackupProps) {
  const scope = useScope();
  const job = useJob<Busy, BackupStatus, BackupStartArgs>(scope, jobs.backup);
  const { status, busy } = job;
  // A job that ends in an error while the screen is shown: its error comes into view.
  const lateError = useLateError(status?.error, status !== null);
  const [card, setCard] = useState('');
  // The card's line: what it holds, or that it is gone, as a look again
  // after a refused start or a failed backup found it.
  const cardLook = useFolderLook(scope, nativeCommands.backupPreview, job.revealAgain, {
    error: status?.error,
    at: card,
  });
  const { preview, gone } = cardLook;
  const [first, setFirst] = useState('');
  const [second, setSecond] = useState('');
  const [name, setName] = useState('');
  const section = useRef<HTMLElement>(null);
  const cardLine = useRevealChosen(card);
  const firstLine = useRevealChosen(first);
  const secondLine = useRevealChosen(second);

  const choose = async (which: Which) => {
    if (busy !== 'none') return;
    await job.act('choosing', async () => {
      const path = await scope.guard(nativeCommands.chooseFolder(which === 'card' ? 'backup_card' : 'backup_drive'));
      if (typeof path !== 'string') return;
      if (which === 'first') setFirst(path);
      else if (which === 'second') setSecond(path);
      else {
        setCard(path);
        if (name.trim() === '') setName(`${todayText()} ${lastPathPart(path)}`.trim());
        await cardLook.look(path);
      }
    });
  };

  const start = async () => {
    const source = card;
    const started = await job.start(startArgs(source, first, second, name));
    if (!started && scope.alive()) cardLook.lookAgain(source);
  };

  const clear = () =>
    job.clear(() => {
      cardLook.forget();
      setCard('');
      setName('');
    });

  useViewFocus(status?.running ? 'progress' : status?.report ? 'report' : 'form', section);

  if (status?.running) {
    const progress = status.progress;
    return (
      <section class="backup" aria-busy="true" ref={section}>
        <h1>Back up a card</h1>
        <div class="card" role="region" aria-label="Progress">
          <p>{backupProgressLine(progress)}</p>
          <ProgressBar percent={backupPercent(progress)} label="Backing up" />
        </div>
        <p class="small muted">
          Leave the card and the drives connected. Each file is read back from every drive before it is counted.
        </p>
        <JobFoot view="running" job={job} onBack={onBack} />
      </section>
    );
  }

  if (status?.report) {
    const report = status.report;
    const good = allGood(report);
    const listFailures = report.manifest_failures ?? [];
    // Reasons name the folders they happened in: those long paths are cut
    // in the middle like every other path on the screen.
    const folders = [...report.destinations, ...listFailures.map((f) => f.destination), card];
    return (
      <section class="backup" ref={section}>
        <h1>Back up a card</h1>
        <div class="card" role="region" aria-label="Result">
          {good ? (
            <h2>{reportHeading(report)}</h2>
          ) : (
            <h2 class="heading-bad">
              <WarningIcon />
              <span>{reportHeading(report)}</span>
            </h2>
          )}
          <p>{reportStatusLine(report)}</p>
          {report.already_there > 0 && (
            <p class="small muted">
              {formatCount(report.already_there)} were already there from an earlier backup and were checked again.
            </p>
          )}
          {report.verified > 0 && (
            <ul class="backup-list backup-destinations">
              {report.destinations.map((d, i) => (
                <li key={i}>
                  <MiddlePath path={d} among={report.destinations} />
                </li>
              ))}
            </ul>
          )}
          <div class="small muted backup-note">
            {listFailures.map((f, i) => (
              <p key={i} class="bad">
                <TextWithPaths
                  text={`The list of checksums could not be written to ${f.destination}: ${f.reason}.`}
                  paths={folders}
                />
              </p>
            ))}
            <p>
              {listsWritten(report)
                ? 'Each folder holds a list of checksums, tarvix-backup.sha256, so the copy can be checked again later. '
                : ''}
              Tarvix has not changed the card.
            </p>
          </div>
          {!good && <p class="dont-format">Do not format the card.</p>}
        </div>
        {report.failures.length > 0 && (
          <div class="card" role="region" aria-label="Not backed up">
            <h2>Not backed up</h2>
            <ul class="backup-list backup-failures">
              {report.failures.map((f, i) => (
                <li key={i}>
                  <strong class="failure-file">{f.file}</strong>
                  <div class="small muted failure-reason">
                    <TextWithPaths text={f.reason} paths={folders} />
                  </div>
                </li>
              ))}
            </ul>
          </div>
        )}
        <JobFoot view="report" another="Back up another card" onAnother={clear} job={job} onBack={onBack} />
      </section>
    );
  }

  const isBusy = busy !== 'none';
  const ready = card !== '' && first !== '' && preview !== null && preview.files > 0;
  // The card and drive lines are read together: each keeps what tells it from the others.
  const chosen = [card, first, second].filter((p) => p !== '');
  return (
    <section class="backup" aria-busy={isBusy ? 'true' : undefined} ref={section}>
      <h1>Back up a card</h1>
      <p class="muted">
        Copies a memory card to one or two drives, then reads every copy back and compares it with the card. The card is
        only read. Nothing is uploaded.
      </p>
      {status?.stopped && (
        <Notice>
          Stopped. Files copied before that are on the drive and checked. Start again to carry on; nothing is copied
          twice.
        </Notice>
      )}
      {status?.error && <ErrorBox reveal={lateError}>{status.error}</ErrorBox>}
      <div class="card backup-form" role="region" aria-label="Card and drives">
        <div class="backup-block">
          <h2 class="label">Card</h2>
          <button type="button" class="btn" disabled={isBusy} onClick={() => void choose('card')}>
            Choose the card
          </button>
          {card !== '' && <MiddlePath path={card} among={chosen} class="backup-path" lineRef={cardLine} />}
          {preview &&
            (preview.files > 0 ? (
              <p class="small muted" role="status">
                {`${formatCount(preview.files)} files \u00b7 ${formatSize(preview.bytes)}`}
              </p>
            ) : (
              <p class="small warn" role="status">
                There are no files on this card.
              </p>
            ))}
          {gone !== null && (
            <p class="small warn" role="status">
              {FOLDER_GONE}
            </p>
          )}
        </div>
        <div class="backup-block">
          <h2 class="label">First drive</h2>
          <button type="button" class="btn" disabled={isBusy} onClick={() => void choose('first')}>
            Choose a drive or folder
          </button>
          {first !== '' && <MiddlePath path={first} among={chosen} class="backup-path" lineRef={firstLine} />}
        </div>
        <div class="backup-block">
          <h2 class="label">Second drive</h2>
          <p class="small muted">Optional, and worth it: two copies on two drives before the card is used again.</p>
          <button type="button" class="btn" disabled={isBusy} onClick={() => void choose('second')}>
            Choose a second drive
          </button>
          {second !== '' && (
            <div class="row backup-second">
              <MiddlePath path={second} among={chosen} class="backup-path" lineRef={secondLine} />
              <button type="button" class="btn-link" onClick={() => setSecond('')}>
                Remove
              </button>
            </div>
          )}
        </div>
        <label class="field">
          <span class="label">Folder name on each drive</span>
          <input
            type="text"
            maxLength={80}
            disabled={isBusy}
            placeholder={FOLDER_NAME_EXAMPLE}
            value={name}
            onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
          />
        </label>
      </div>
      <JobFoot view="form" label="Back up and check" ready={ready} onStart={start} job={job} onBack={onBack} />
    </section>
  );
}
