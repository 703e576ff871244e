import './Look.css';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, jobs, nativeCommands } from '../lib/commands';
import { formatCount, formatSize, lastPathPart } from '../lib/format';
import { useJob, useScope } from '../lib/lifecycle';
import type { LookArgs, LookChoice, LookOutcome, LookPreview, LookProgress, LookStatus, LookStills } from '../lib/types/look';
import {
  ErrorBox,
  MiddlePath,
  Notice,
  ProgressBar,
  scrollIntoPane,
  useLateError,
  useRevealChosen,
  useShowOnAppear,
  useViewFocus,
} from '../ui';
import { JobFoot } from './job';
import { FfmpegCard, findTools, TOOLS_NOT_IN_FOLDER, type ToolsState } from './tools';

interface LookProps {
  onBack: () => void;
}

type Busy = 'choose' | 'tools' | 'stills';

function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

/** How far the run is, in whole per cent: clips done plus the written part of the current one. */
export function lookPercent(progress: LookProgress | null | undefined): number {
  if (!progress || progress.clips === 0) return 0;
  const fraction = progress.seconds_total === 0 ? 0 : progress.seconds / progress.seconds_total;
  return Math.min(100, Math.floor(((progress.done + fraction) * 100) / progress.clips));
}

export function lookProgressText(progress: LookProgress | null | undefined): string {
  if (!progress) return 'Reading the clips…';
  return `Writing clip ${formatCount(progress.done + 1)} of ${formatCount(progress.clips)}: ${progress.name}`;
}

/** The look's line: its file name, its title when it has one, and its size. */
export function lookLine(look: LookChoice): string {
  const name = lastPathPart(look.path) || look.path;
  const title = look.cube.title ? ` · ${look.cube.title}` : '';
  return `${name}${title} · ${look.cube.size} points a side`;
}

export function lookResultLine(outcome: LookOutcome): string {
  const there =
    outcome.already_there > 0 ? ` · ${formatCount(outcome.already_there)} already there and left as they are` : '';
  return `${formatCount(outcome.graded)} written${there}`;
}

export function LookScreen({ onBack }: LookProps) {
  const scope = useScope();
  const job = useJob<Busy, LookStatus, LookArgs>(scope, jobs.look);
  const { status, busy, setError, act } = job;
  // A job that ends in an error while the screen is shown: its error comes into view.
  const lateError = useLateError(status?.error, status !== null);
  const [clipFolder, setClipFolder] = useState('');
  const [preview, setPreview] = useState<LookPreview | null>(null);
  const [look, setLook] = useState<LookChoice | null>(null);
  const [strength, setStrength] = useState(100);
  const [destination, setDestination] = useState('');
  const [stills, setStills] = useState<LookStills | null>(null);
  const [toolsFolder, setToolsFolder] = useState<string | null>(null);
  const [tools, setTools] = useState<ToolsState>('checking');
  const section = useRef<HTMLElement>(null);
  const stillsRef = useRef<HTMLElement>(null);
  // Stills just answered, whose pictures are to be kept in view as they load.
  const stillsPending = useRef(false);
  const clipsLine = useRevealChosen(clipFolder);
  const destinationLine = useRevealChosen(destination);

  useEffect(() => {
    scope.guard(findTools(null)).then(setTools, () => setTools('missing'));
  }, [scope]);

  const readyForFrame = clipFolder !== '' && look !== null && tools === 'found' && preview !== null && preview.clips > 0;
  const readyToStart = readyForFrame && destination !== '';
  const isBusy = busy !== 'none';
  // The two folder lines, each keeping what tells it from the other.
  const folders = [clipFolder, destination];

  const args = (): LookArgs => ({
    folder: clipFolder,
    destination,
    cube: look?.path ?? '',
    strength,
    tools_folder: toolsFolder,
  });

  const chooseClips = () =>
    act('choose', async () => {
      const path = await scope.guard(nativeCommands.chooseFolder('look_source'));
      if (typeof path !== 'string') return;
      setClipFolder(path);
      setPreview(null);
      setStills(null);
      setPreview(await scope.guard(nativeCommands.lookPreview(path)));
    });

  const chooseLook = () =>
    act('choose', async () => {
      const chosen = await scope.guard(nativeCommands.lookChoose());
      if (!chosen) return;
      setLook(chosen);
      setStills(null);
    });

  const chooseDestination = () =>
    act('choose', async () => {
      const path = await scope.guard(nativeCommands.chooseFolder('look_destination'));
      if (typeof path === 'string') setDestination(path);
    });

  const chooseTools = () =>
    act('tools', async () => {
      const path = await scope.guard(nativeCommands.chooseFolder('footage_tools'));
      if (typeof path !== 'string') return;
      setToolsFolder(path);
      const found = await scope.guard(findTools(path));
      setTools(found);
      if (found === 'missing') setError(TOOLS_NOT_IN_FOLDER);
    });

  const checkAgain = () =>
    act('tools', async () => {
      setTools(await scope.guard(findTools(toolsFolder)));
    });

  const seeFrame = () =>
    act('stills', async () => {
      setStills(await scope.guard(nativeCommands.lookStills(args())));
      stillsPending.current = true;
    });

  const start = async () => {
    await job.start(args());
  };

  const clear = () => job.clear(() => setStills(null));

  const reveal = async () => {
    try {
      await scope.guard(nativeCommands.lookReveal());
    } catch (e) {
      setError(errorText(e));
    }
  };

  const heading = <h1>Apply a look to video</h1>;
  const view = status?.running ? 'progress' : status?.outcome ? 'result' : 'form';
  useViewFocus(view, section);
  useShowOnAppear(stillsRef, stills);
  // A change of view wins over the stills still loading: the form drawn
  // again after a run opens at its top, pictures or not.
  useLayoutEffect(() => {
    stillsPending.current = false;
  }, [view]);
  // The pictures take their height once decoded, after the figure was
  // brought into view: bring it in again so they show whole.
  const keepStillsInView = () => {
    if (stillsPending.current && stillsRef.current) scrollIntoPane(stillsRef.current);
  };

  if (status?.running) {
    return (
      <section class="look tool-screen" aria-busy="true" ref={section}>
        {heading}
        <div class="card" role="group" aria-label="Progress">
          <p role="status">{lookProgressText(status.progress)}</p>
          <ProgressBar percent={lookPercent(status.progress)} label="Applying the look" />
          <p class="small muted note">
            The originals are only read. This can take as long as the footage runs, or longer on an older computer.
          </p>
        </div>
        <JobFoot view="running" job={job} onBack={onBack} />
      </section>
    );
  }

  if (status?.outcome) {
    const outcome = status.outcome;
    const failures = outcome.failed.length;
    return (
      <section class="look tool-screen" ref={section}>
        {heading}
        <div class="card" role="group" aria-label="Result">
          <h2>
            {failures === 0
              ? 'Graded copies written'
              : `${formatCount(failures)} ${plural(failures, 'clip', 'clips')} could not be graded`}
          </h2>
          <p role="status">{lookResultLine(outcome)}</p>
          <MiddlePath path={outcome.destination} class="destination" />
          <p class="small muted note">These are H.264 copies for teasers and sharing. Edit the film from the originals.</p>
          <div class="row">
            <button type="button" class="btn" onClick={() => void reveal()}>
              Show in folder
            </button>
          </div>
        </div>
        {failures > 0 && (
          <div class="card" role="group" aria-label="Not graded">
            <h2>Not graded</h2>
            <ul class="list failures">
              {outcome.failed.map((f, i) => (
                <li key={i}>
                  <strong>{f.file}</strong>
                  <div class="small muted failure-reason">{f.reason}</div>
                </li>
              ))}
            </ul>
          </div>
        )}
        <JobFoot view="report" another="Apply another look" onAnother={clear} job={job} onBack={onBack} />
      </section>
    );
  }

  return (
    <section class="look tool-screen" aria-busy={isBusy ? 'true' : undefined} ref={section}>
      {heading}
      <p class="muted">
        Writes a graded copy of every clip through a .cube LUT, ready for teasers. The originals are only read, and
        nothing is uploaded.
      </p>
      {status?.stopped && <Notice>Stopped. Copies finished before that are kept; the unfinished one was removed.</Notice>}
      {status?.error && <ErrorBox reveal={lateError}>{status.error}</ErrorBox>}

      {tools === 'missing' && (
        <FfmpegCard
          line="Tarvix writes video with FFmpeg, a free tool. Install it once on this computer:"
          busy={isBusy}
          checking={busy === 'tools'}
          onCheck={() => void checkAgain()}
          onChoose={() => void chooseTools()}
        />
      )}

      <div class="card" role="group" aria-label="Clips and look">
        <div class="block">
          <span class="block-title">Clips</span>
          <div>
            <button type="button" class="btn" disabled={isBusy} onClick={() => void chooseClips()}>
              Choose the folder of clips
            </button>
          </div>
          {clipFolder !== '' && <MiddlePath path={clipFolder} among={folders} class="folder" lineRef={clipsLine} />}
          {preview && preview.clips > 0 && (
            <p class="small" role="status">
              {formatCount(preview.clips)} {plural(preview.clips, 'clip', 'clips')} · {formatSize(preview.bytes)}
            </p>
          )}
          {preview && preview.clips === 0 && <p class="small warn">There is no video in this folder.</p>}
        </div>

        <div class="block">
          <span class="block-title">Look</span>
          <div>
            <button type="button" class="btn" disabled={isBusy} onClick={() => void chooseLook()}>
              Choose a .cube file
            </button>
          </div>
          {look && (
            <p class="small ellipsis look-line" title={look.path}>
              {lookLine(look)}
            </p>
          )}
          <label class="field strength">
            <span class="label">Strength: {strength}%</span>
            <input
              type="range"
              name="strength"
              min={1}
              max={100}
              step={1}
              value={strength}
              disabled={isBusy}
              // How much of the track is filled, for the stylesheet's drawing of it.
              style={{ '--fill': String((strength - 1) / 99) }}
              onInput={(e) => {
                setStrength(Number(e.currentTarget.value));
                setStills(null);
              }}
            />
          </label>
          <div>
            <button type="button" class="btn" disabled={isBusy || !readyForFrame} onClick={() => void seeFrame()}>
              {busy === 'stills' ? 'Reading a frame…' : 'See it on a frame'}
            </button>
          </div>
          {stills && (
            <figure class="stills" ref={stillsRef}>
              <div>
                <img src={stills.plain} alt="A frame as recorded" onLoad={keepStillsInView} />
                <figcaption>As recorded</figcaption>
              </div>
              <div>
                <img src={stills.graded} alt="The same frame with the look" onLoad={keepStillsInView} />
                <figcaption>With the look</figcaption>
              </div>
              <p class="small muted stills-clip">{stills.clip}</p>
            </figure>
          )}
        </div>

        <div class="block">
          <span class="block-title">Graded copies</span>
          <div>
            <button type="button" class="btn" disabled={isBusy} onClick={() => void chooseDestination()}>
              Choose where to save them
            </button>
          </div>
          {destination !== '' && (
            <MiddlePath path={destination} among={folders} class="destination" lineRef={destinationLine} />
          )}
          <p class="small muted">
            A separate folder from the clips. Each copy is an H.264 file at the clip’s own size, named after the clip. A
            copy already there is never replaced.
          </p>
        </div>
      </div>

      <JobFoot view="form" label="Write graded copies" ready={readyToStart} onStart={start} job={job} onBack={onBack} />
    </section>
  );
}
