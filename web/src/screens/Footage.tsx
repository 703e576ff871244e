import './Footage.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Dropdown } from '../dropdown';
import { errorText, jobs, nativeCommands } from '../lib/commands';
import { useFolderLook } from '../lib/folderLook';
import {
  FOLDER_GONE,
  footagePercent,
  footageStageText,
  formatCount,
  formatDate,
  formatHours,
  formatSize,
  groupWeddings,
  lastPathPart,
  type WeddingGroup,
} from '../lib/format';
import { useJob, useScope } from '../lib/lifecycle';
import type { Day, FootageOutcome, FootagePreview, FootageStartArgs, FootageStatus } from '../lib/types/footage';
import { ErrorBox, MiddlePath, Notice, ProgressBar, useLateError, useRevealChosen, useViewFocus } from '../ui';
import { JobFoot } from './job';
import { FfmpegCard, findTools, TOOLS_NOT_IN_FOLDER, type ToolsState } from './tools';

interface FootageProps {
  signedIn: boolean;
  onBack: () => void;
}

type Busy = 'folder' | 'tools';

export const NO_WEDDING = 'No wedding: group clips by time only';
export { TOOLS_NOT_IN_FOLDER };

const UNSORTED = 'Unsorted';

function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

/** The `days` of a start: one per function of the chosen wedding, in order. */
export function footageDays(group: WeddingGroup | null): Day[] {
  if (!group) return [];
  return group.rows.map((r) => ({ name: r.function_name, date: r.date ?? null, start_time: r.start_time ?? null }));
}

/** The note under the wedding list: its dated functions, or that none is dated. */
export function datedFunctionsNote(group: WeddingGroup): string {
  const dated = group.rows.filter((r) => r.date);
  if (dated.length === 0) return 'This wedding has no dated functions yet.';
  return dated
    .map((r) => `${r.function_name} ${formatDate(r.date ?? '')}${r.start_time ? `, ${r.start_time.slice(0, 5)}` : ''}`)
    .join(' · ');
}

export function undatedWarning(names: string[]): string {
  return `No date in Tarvix for: ${names.join(', ')}. Clips can\u2019t be sorted into ${plural(names.length, 'it', 'them')}.`;
}

export function footageSummaryLine(outcome: FootageOutcome): string {
  const moments = outcome.moments.length;
  return `${formatCount(outcome.summary.clips)} clips · ${formatHours(outcome.summary.hours)} · ${formatCount(moments)} ${plural(moments, 'moment', 'moments')}`;
}

export function previewLine(preview: FootagePreview): string {
  const cameras = preview.cameras.map((c) => `${c.name} ${formatCount(c.files)}`).join(', ');
  return `${formatCount(preview.files)} clips · ${formatSize(preview.bytes)} · ${cameras}`;
}

export function FootageScreen({ signedIn, onBack }: FootageProps) {
  const scope = useScope();
  // A stop is an action of its own here: the error stays, and the button is
  // "Stopping…" until the stop has answered.
  const job = useJob<Busy, FootageStatus, FootageStartArgs>(scope, jobs.footage, { stopIsAction: true });
  const { status, busy, setError, act } = job;
  // A job that ends in an error while the screen is shown: its error comes into view.
  const lateError = useLateError(status?.error, status !== null);
  const [weddings, setWeddings] = useState<WeddingGroup[]>([]);
  const [weddingsError, setWeddingsError] = useState('');
  const [chosenWedding, setChosenWedding] = useState('');
  const [projectName, setProjectName] = useState('');
  const [nameTyped, setNameTyped] = useState(false);
  const [footageFolder, setFootageFolder] = useState('');
  // The footage folder's line: what it holds, or that it is gone, as a look
  // again after a refused start or a failed run found it.
  const footageLook = useFolderLook(scope, nativeCommands.footagePreview, job.revealAgain, {
    error: status?.error,
    at: footageFolder,
  });
  const { preview, gone } = footageLook;
  const [destination, setDestination] = useState('');
  const [toolsFolder, setToolsFolder] = useState<string | null>(null);
  const [tools, setTools] = useState<ToolsState>('checking');
  const section = useRef<HTMLElement>(null);

  useEffect(() => {
    scope.guard(findTools(null)).then(setTools, () => setTools('missing'));
    if (signedIn) {
      scope
        .guard(nativeCommands.listFunctions())
        .then((rows) => setWeddings(groupWeddings(rows)), (e) => setWeddingsError(errorText(e)));
    }
  }, [scope]);

  const chosenGroup = chosenWedding === '' ? null : (weddings.find((g) => g.id === chosenWedding) ?? null);
  const undated = chosenGroup ? chosenGroup.rows.filter((r) => !r.date).map((r) => r.function_name) : [];
  const ready = footageFolder !== '' && destination !== '' && tools === 'found' && preview !== null && preview.files > 0;
  const isBusy = busy !== 'none';
  const footageLine = useRevealChosen(footageFolder);
  const destinationLine = useRevealChosen(destination);
  // The two folder lines, each keeping what tells it from the other.
  const folders = [footageFolder, destination];

  // A suggestion fills the name only until the user types in it.
  const suggest = (text: string) => {
    if (!nameTyped && text !== '') setProjectName(text);
  };

  const chooseWedding = (id: string) => {
    setChosenWedding(id);
    if (id === '') suggest(lastPathPart(footageFolder));
    else suggest(weddings.find((g) => g.id === id)?.title ?? '');
  };

  const chooseFootage = () =>
    act('folder', async () => {
      const path = await scope.guard(nativeCommands.chooseFolder('footage_source'));
      if (typeof path !== 'string') return;
      setFootageFolder(path);
      if (chosenWedding === '') suggest(lastPathPart(path));
      await footageLook.look(path);
    });

  const chooseDestination = () =>
    act('folder', async () => {
      const path = await scope.guard(nativeCommands.chooseFolder('footage_destination'));
      if (typeof path === 'string') setDestination(path);
    });

  const chooseTools = () =>
    act('folder', async () => {
      const path = await scope.guard(nativeCommands.chooseFolder('footage_tools'));
      if (typeof path !== 'string') return;
      setToolsFolder(path);
      setTools('checking');
      const found = await scope.guard(findTools(path));
      setTools(found);
      if (found === 'missing') setError(TOOLS_NOT_IN_FOLDER);
    });

  const checkAgain = () =>
    act('tools', async () => {
      setTools(await scope.guard(findTools(toolsFolder)));
    });

  const start = async () => {
    const folder = footageFolder;
    const started = await job.start({
      folder,
      destination,
      title: projectName.trim() !== '' ? projectName.trim() : lastPathPart(folder),
      days: footageDays(chosenGroup),
      tools_folder: toolsFolder,
    });
    if (!started && scope.alive()) footageLook.lookAgain(folder);
  };

  const clear = () =>
    job.clear(() => {
      footageLook.forget();
      setFootageFolder('');
    });

  const reveal = async () => {
    try {
      await scope.guard(nativeCommands.footageReveal());
    } catch (e) {
      setError(errorText(e));
    }
  };

  const heading = <h1>Sort video footage</h1>;
  useViewFocus(status?.running ? 'progress' : status?.outcome ? 'result' : 'form', section);

  if (status?.running) {
    return (
      <section class="footage tool-screen" aria-busy="true" ref={section}>
        {heading}
        <div class="card" role="group" aria-label="Progress">
          <p role="status">{footageStageText(status.progress)}</p>
          <ProgressBar percent={footagePercent(status.progress)} label="Sorting footage" />
          <p class="small muted note">
            Long clips take a while to listen to. Your footage is only read, and nothing is uploaded. Uploads carry on
            while this runs.
          </p>
        </div>
        <JobFoot view="running" job={job} onBack={onBack} />
      </section>
    );
  }

  if (status?.outcome) {
    return (
      <section class="footage tool-screen" ref={section}>
        {heading}
        <FootageResult status={status} outcome={status.outcome} onReveal={() => void reveal()} />
        <JobFoot view="report" another="Sort another wedding" onAnother={clear} job={job} onBack={onBack} />
      </section>
    );
  }

  return (
    <section class="footage tool-screen" aria-busy={isBusy ? 'true' : undefined} ref={section}>
      {heading}
      <p class="muted">
        Tarvix sorts a wedding’s raw video by function, lines the cameras up by sound, and writes a project for Premiere
        Pro or DaVinci Resolve. Your footage is only read. Nothing is uploaded.
      </p>
      {status?.stopped && <Notice>Stopped. Nothing was written.</Notice>}
      {status?.error && <ErrorBox reveal={lateError}>{status.error}</ErrorBox>}

      {tools === 'missing' && (
        <FfmpegCard
          line="Tarvix reads video and sound with FFmpeg, a free tool. Install it once on this computer:"
          busy={isBusy}
          checking={busy === 'tools'}
          onCheck={() => void checkAgain()}
          onChoose={() => void chooseTools()}
        />
      )}

      {signedIn ? (
        <div class="card">
          <div class="field">
            <span class="label" id="footage-wedding">
              Wedding
            </span>
            <Dropdown
              labelledBy="footage-wedding"
              value={chosenWedding}
              disabled={isBusy}
              options={[{ value: '', label: NO_WEDDING }, ...weddings.map((g) => ({ value: g.id, label: g.title }))]}
              onChange={chooseWedding}
            />
          </div>
          {weddingsError !== '' && (
            <p class="small muted">
              Your weddings could not be loaded ({weddingsError}). You can still group clips by time.
            </p>
          )}
          {chosenGroup && <p class="small muted">{datedFunctionsNote(chosenGroup)}</p>}
          {undated.length > 0 && <p class="small warn">{undatedWarning(undated)}</p>}
        </div>
      ) : (
        <p class="small muted">Sign in to sort by a wedding’s functions. Without that, clips are grouped by time.</p>
      )}

      <div class="card" role="group" aria-label="Folders">
        <div class="block">
          <span class="block-title">Footage</span>
          <p class="small muted">
            One folder for the wedding, with each card copied into its own folder named for the camera: Cam A, Cam B,
            Recorder, Drone.
          </p>
          <div>
            <button type="button" class="btn" disabled={isBusy} onClick={() => void chooseFootage()}>
              Choose footage folder
            </button>
          </div>
          {footageFolder !== '' && (
            <MiddlePath path={footageFolder} among={folders} class="folder" lineRef={footageLine} />
          )}
          {preview && preview.files > 0 && (
            <p class="small" role="status">
              {previewLine(preview)}
            </p>
          )}
          {preview && preview.files === 0 && <p class="small warn">No video or sound files were found in this folder.</p>}
          {gone !== null && <p class="small warn">{FOLDER_GONE}</p>}
        </div>
        <div class="block">
          <span class="block-title">Save the project to</span>
          <p class="small muted">Any folder outside the footage. An earlier project is never replaced.</p>
          <div>
            <button type="button" class="btn" disabled={isBusy} onClick={() => void chooseDestination()}>
              Choose where to save
            </button>
          </div>
          {destination !== '' && (
            <MiddlePath path={destination} among={folders} class="destination" lineRef={destinationLine} />
          )}
        </div>
        <div class="block">
          <label class="field">
            <span class="label">Project name</span>
            <input
              type="text"
              name="project-name"
              maxLength={80}
              disabled={isBusy}
              placeholder="Meera & Arjun"
              value={projectName}
              onInput={(e) => {
                setProjectName(e.currentTarget.value);
                setNameTyped(true);
              }}
            />
          </label>
        </div>
      </div>

      <JobFoot view="form" label="Sort and sync" ready={ready} onStart={start} job={job} onBack={onBack} />
    </section>
  );
}

function FootageResult({
  status,
  outcome,
  onReveal,
}: {
  status: FootageStatus;
  outcome: FootageOutcome;
  onReveal: () => void;
}) {
  const functions = outcome.summary.functions;
  const unsorted = functions.find((f) => f.name === UNSORTED);
  const sortedSome = functions.some((f) => f.name !== UNSORTED);
  const toCheck = outcome.moments
    .map((m) => ({ moment: m, names: m.clips.filter((c) => c.placed === 'clock_uncertain').map((c) => c.name) }))
    .filter((m) => m.names.length > 0);
  const syncs = outcome.summary.syncs_to_check;
  return (
    <>
      <div class="card" role="group" aria-label="Result">
        <h2>Project saved</h2>
        <span class="path project-path" title={outcome.project}>
          {outcome.project}
        </span>
        <div class="row result-actions">
          <button type="button" class="btn" onClick={onReveal}>
            Show in folder
          </button>
        </div>
        <p role="status">{footageSummaryLine(outcome)}</p>
        <ul class="list functions">
          {functions.map((f) => (
            <li key={f.name}>
              <strong>{f.name === UNSORTED ? 'Not sorted into a function' : f.name}</strong> ·{' '}
              {formatCount(f.clips)} clips · {formatCount(f.moments)} {plural(f.moments, 'moment', 'moments')} ·{' '}
              {formatHours(f.hours)}
            </li>
          ))}
        </ul>
        <p class="small muted">
          In Premiere Pro: File → Import, and choose this file. In DaVinci Resolve: File → Import → Timeline. Keep the
          footage where it is; the project points at it.
        </p>
      </div>

      {unsorted && sortedSome && (
        <p class="warn unsorted-warning">
          {formatCount(unsorted.clips)} clips did not fall on any function’s day. If that looks wrong, check the date,
          time and time zone set on that camera, and the function dates in Tarvix.
        </p>
      )}

      {(status.undated.length > 0 || status.same_day_without_times.length > 0) && (
        <div class="card" role="group" aria-label="Schedule gaps">
          {status.undated.length > 0 && (
            <p>No date in Tarvix, so nothing was sorted into: {status.undated.join(', ')}.</p>
          )}
          {status.same_day_without_times.length > 0 && (
            <p>
              These share a day with another function and have no start time in Tarvix, so their clips may sit under
              the other one: {status.same_day_without_times.join(', ')}.
            </p>
          )}
        </div>
      )}

      <div class="card" role="group" aria-label="To check">
        {toCheck.length === 0 ? (
          <>
            <h2>No syncs to check</h2>
            <p class="small muted">
              Every clip that shares sound with another was lined up by it. Clips with no sound, like drone shots, are
              placed by the camera’s clock.
            </p>
          </>
        ) : (
          <>
            <h2>
              Check {formatCount(syncs)} {plural(syncs, 'sync', 'syncs')} by eye
            </h2>
            <p class="small muted">
              The sound did not match clearly enough to trust, so these were placed by the camera’s clock. Nudge them in
              your editing software.
            </p>
            <ul class="list moments">
              {toCheck.map(({ moment, names }) => (
                <li key={`${moment.function}-${moment.number}`}>
                  <strong>
                    {moment.function === UNSORTED ? 'Not sorted' : moment.function} · moment {moment.number}
                  </strong>
                  <div class="small muted">{names.join(' · ')}</div>
                </li>
              ))}
            </ul>
          </>
        )}
      </div>

      {(outcome.set_aside.length > 0 || outcome.unreadable.length > 0) && (
        <div class="card" role="group" aria-label="Left out">
          {outcome.set_aside.length > 0 && (
            <details class="left-out">
              <summary>
                {formatCount(outcome.set_aside.length)} set aside as accidental recordings (under two seconds)
              </summary>
              <p class="small muted">They are in the project’s “Set aside” bin. Nothing was deleted.</p>
              <ul class="list">
                {outcome.set_aside.map((n, i) => (
                  <li key={i}>{n}</li>
                ))}
              </ul>
            </details>
          )}
          {outcome.unreadable.length > 0 && (
            <details class="left-out">
              <summary>{formatCount(outcome.unreadable.length)} could not be read and are not in the project</summary>
              <ul class="list">
                {outcome.unreadable.map((n, i) => (
                  <li key={i}>{n}</li>
                ))}
              </ul>
            </details>
          )}
        </div>
      )}
    </>
  );
}
