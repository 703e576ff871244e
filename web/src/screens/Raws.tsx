import './Raws.css';
import { useMemo, useRef, useState } from 'preact/hooks';
import { Dropdown } from '../dropdown';
import { errorText, nativeCommands } from '../lib/commands';
import { splitFilenames } from '../lib/format';
import { useScope } from '../lib/lifecycle';
import type {
  MatchStatus,
  RatingPlan,
  RatingPreview,
  RatingResult,
  RawCopyResult,
  Review,
} from '../lib/types/raws';
import { ErrorBox, MiddlePath, Radio, useRevealChosen, useShowOnAppear } from '../ui';

interface RawsProps {
  onBack: () => void;
}

type Mode = 'copy' | 'stars';

/** The two things to do with the picks, in the order they are offered. */
const MODES: ReadonlyArray<[Mode, string]> = [
  ['copy', ' Copy them to a folder'],
  ['stars', ' Mark them with stars for Lightroom'],
];
type Busy = 'none' | 'folder' | 'list' | 'preview' | 'copy';

/** The largest filename list read or pasted, in bytes and characters. */
export const MAX_LIST = 2_097_152;

export const MATCH_TEXTS: Record<MatchStatus, string> = {
  ready: 'Ready',
  missing: 'No matching RAW',
  ambiguous: 'Duplicate name or more than one possible match',
  destination_exists: 'A file with this name is already in the destination',
  invalid_name: 'Invalid filename',
};

/** Texts of the plans of picks left alone. */
export const PLAN_TEXTS: Record<Exclude<RatingPlan, 'create' | 'raise'>, string> = {
  already_rated: 'Already rated this high',
  missing: 'No matching RAW',
  ambiguous: 'Duplicate name or more than one possible match',
  invalid_name: 'Invalid filename',
  inside_file: 'A DNG keeps its rating inside the file, which Tarvix does not change',
  unsafe_sidecar: 'Has a sidecar Tarvix cannot change safely, so it was left as it is',
};

/** "1 star", "3 stars". Numbers on this screen are plain integers, never grouped. */
export function starsText(n: number): string {
  return `${n} ${n === 1 ? 'star' : 'stars'}`;
}

function toMark(plan: RatingPlan): boolean {
  return plan === 'create' || plan === 'raise';
}

export function RawsScreen({ onBack }: RawsProps) {
  const scope = useScope();
  const [listText, setListText] = useState('');
  const [source, setSource] = useState('');
  const [destination, setDestination] = useState('');
  const [mode, setMode] = useState<Mode>('copy');
  const [stars, setStars] = useState(5);
  const [review, setReview] = useState<Review | null>(null);
  const [copyResult, setCopyResult] = useState<RawCopyResult | null>(null);
  const [ratingPreview, setRatingPreview] = useState<RatingPreview | null>(null);
  const [ratingResult, setRatingResult] = useState<RatingResult | null>(null);
  const [busy, setBusy] = useState<Busy>('none');
  const [error, setError] = useState('');
  // Counts the failures, for the error box to bring each into view.
  const [failures, setFailures] = useState(0);
  const fail = (reason: unknown) => {
    setError(errorText(reason));
    setFailures((k) => k + 1);
  };
  // The name of the file the list was read from, while the field holds what was read.
  const [listFile, setListFile] = useState('');
  const fileInput = useRef<HTMLInputElement>(null);
  const reviewCard = useRef<HTMLDivElement>(null);
  const starReviewCard = useRef<HTMLDivElement>(null);
  const starResultCard = useRef<HTMLDivElement>(null);
  const copyResultCard = useRef<HTMLDivElement>(null);
  useShowOnAppear(reviewCard, review);
  const sourceLine = useRevealChosen(source);
  const destinationLine = useRevealChosen(destination);
  useShowOnAppear(starReviewCard, ratingPreview);
  useShowOnAppear(starResultCard, ratingResult);
  useShowOnAppear(copyResultCard, copyResult);

  const filenames = useMemo(() => splitFilenames(listText), [listText]);
  const ready = review ? review.entries.filter((e) => e.status === 'ready') : [];
  const toSkip = review ? review.entries.filter((e) => e.status !== 'ready') : [];
  const marks = ratingPreview ? ratingPreview.entries.filter((e) => toMark(e.plan)) : [];
  const leftAlone = ratingPreview ? ratingPreview.entries.filter((e) => !toMark(e.plan)) : [];
  const isBusy = busy !== 'none';

  const resetResults = () => {
    setReview(null);
    setCopyResult(null);
    setRatingPreview(null);
    setRatingResult(null);
    setError('');
  };

  const importList = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    // Emptied at once, so choosing the same file again reads it again.
    input.value = '';
    if (!file) return;
    resetResults();
    setBusy('list');
    try {
      if (file.size > MAX_LIST) throw 'Choose a filename list smaller than 2 MB.';
      const text = await scope.guard(file.text());
      if (splitFilenames(text).length === 0) throw 'The filename list is empty.';
      setListText(text);
      setListFile(file.name);
    } catch (reason) {
      if (!scope.alive()) return;
      setListText('');
      setListFile('');
      fail(reason);
    }
    if (scope.alive()) setBusy('none');
  };

  const chooseFolder = async (purpose: 'raw_source' | 'raw_destination') => {
    setBusy('folder');
    setError('');
    try {
      const path = await scope.guard(nativeCommands.chooseFolder(purpose));
      if (path !== null) {
        if (purpose === 'raw_source') setSource(path);
        else setDestination(path);
        resetResults();
      }
    } catch (reason) {
      fail(reason);
    }
    setBusy('none');
  };

  const reviewMatches = async () => {
    resetResults();
    setBusy('preview');
    try {
      if (mode === 'copy') {
        setReview(await scope.guard(nativeCommands.previewSelectedRaws(source, destination, filenames)));
      } else {
        setRatingPreview(await scope.guard(nativeCommands.previewPickRatings(source, filenames, stars)));
      }
    } catch (reason) {
      fail(reason);
    }
    setBusy('none');
  };

  const copy = async () => {
    if (!review || ready.length === 0 || copyResult) return;
    setBusy('copy');
    setError('');
    try {
      setCopyResult(await scope.guard(nativeCommands.copySelectedRaws(source, destination, filenames, review)));
    } catch (reason) {
      setReview(null);
      fail(reason);
    }
    setBusy('none');
  };

  const write = async () => {
    if (!ratingPreview || marks.length === 0 || ratingResult) return;
    setBusy('copy');
    setError('');
    try {
      setRatingResult(await scope.guard(nativeCommands.writePickRatings(source, filenames, stars)));
    } catch (reason) {
      setRatingPreview(null);
      fail(reason);
    }
    setBusy('none');
  };

  // The folder lines shown together, each keeping what tells it from the other.
  const folders = mode === 'copy' ? [source, destination] : [source];

  const canReview =
    !isBusy && source !== '' && (mode === 'stars' || destination !== '') && filenames.length > 0;

  let primary;
  if (ratingPreview && !ratingResult) {
    primary = (
      <button type="button" class="btn btn-primary" disabled={isBusy || marks.length === 0} onClick={() => void write()}>
        {busy === 'copy' ? 'Writing…' : 'Write star ratings'}
      </button>
    );
  } else if (review && !copyResult) {
    primary = (
      <button type="button" class="btn btn-primary" disabled={isBusy || ready.length === 0} onClick={() => void copy()}>
        {busy === 'copy' ? 'Copying…' : 'Copy matched RAWs'}
      </button>
    );
  } else {
    primary = (
      <button type="button" class="btn btn-primary" disabled={!canReview} onClick={() => void reviewMatches()}>
        {busy === 'preview' ? 'Matching files…' : 'Review matches'}
      </button>
    );
  }

  return (
    <section class="raws">
      <h1>Collect selected RAWs</h1>
      <p class="muted">
        Export the Filename list from the approved selection in Studio. Tarvix finds the matching RAWs on this
        computer, then copies them to a separate folder or marks them with stars for Lightroom.
      </p>

      <div class="field list-import">
        {/* The engine's file field stays unseen; the page's own button opens its dialog. */}
        <input
          ref={fileInput}
          type="file"
          class="file-input"
          accept=".txt,text/plain"
          hidden
          tabIndex={-1}
          aria-hidden="true"
          disabled={isBusy}
          onChange={(e) => void importList(e)}
        />
        <div>
          <button type="button" class="btn" disabled={isBusy} onClick={() => fileInput.current?.click()}>
            Import the filename list
          </button>
        </div>
      </div>
      <label class="field">
        <span class="label">Or paste one filename per line</span>
        <textarea
          class="filename-list"
          rows={5}
          maxLength={MAX_LIST}
          spellcheck={false}
          disabled={isBusy}
          value={listText}
          onInput={(e) => {
            setListText(e.currentTarget.value);
            setListFile('');
            resetResults();
          }}
        />
      </label>
      <div class="count-row">
        <p class="small muted count-line">{`${filenames.length} filenames`}</p>
        {listFile !== '' && (
          <p class="muted list-file ellipsis" title={listFile}>
            {listFile}
          </p>
        )}
      </div>

      <fieldset class="radio-group">
        <legend>What to do with the picks</legend>
        {MODES.map(([value, label]) => (
          <Radio
            key={value}
            name="raws-mode"
            class="radio-row"
            checked={mode === value}
            disabled={isBusy}
            onChange={() => {
              setMode(value);
              resetResults();
            }}
          >
            {label}
          </Radio>
        ))}
      </fieldset>

      <div class="card" role="group" aria-label={mode === 'stars' ? 'Folder and stars' : 'Copy folders'}>
        <div class="folder-block">
          <div class="label">Original RAWs</div>
          <div>
            <button type="button" class="btn" disabled={isBusy} onClick={() => void chooseFolder('raw_source')}>
              Choose RAW folder
            </button>
          </div>
          {source !== '' && <MiddlePath path={source} among={folders} class="folder" lineRef={sourceLine} />}
        </div>
        {mode === 'copy' ? (
          <div class="folder-block">
            <div class="label">Destination</div>
            <div>
              <button
                type="button"
                class="btn"
                disabled={isBusy}
                onClick={() => void chooseFolder('raw_destination')}
              >
                Choose destination folder
              </button>
            </div>
            {destination !== '' && (
              <MiddlePath path={destination} among={folders} class="folder" lineRef={destinationLine} />
            )}
          </div>
        ) : (
          <>
            <div class="field stars">
              <span class="label" id="raws-stars">
                Stars for the client’s picks
              </span>
              <Dropdown
                labelledBy="raws-stars"
                value={String(stars)}
                disabled={isBusy}
                options={[5, 4, 3, 2, 1].map((n) => ({ value: String(n), label: starsText(n) }))}
                onChange={(v) => {
                  setStars(Number(v));
                  resetResults();
                }}
              />
            </div>
            <p class="small muted note">
              Tarvix writes a small .xmp file beside each matching RAW. It never changes a RAW file and never lowers a
              rating. Where Lightroom has already saved a sidecar, only the rating in it changes.
            </p>
            <p class="small muted note">
              Lightroom Classic shows the stars when the folder is imported. Do this before importing: for photos
              already in a catalogue, Metadata › Read Metadata from Files brings the stars in but can replace edits
              that were not saved to the file.
            </p>
          </>
        )}
      </div>

      {error !== '' && <ErrorBox reveal={failures}>{error}</ErrorBox>}

      {review && (
        <div class="card" role="region" aria-label="Match review" ref={reviewCard}>
          <h2>Review matches</h2>
          <p class="status-line">{`${ready.length} ready · ${toSkip.length} to skip`}</p>
          {toSkip.length > 0 && (
            <ul class="match-list">
              {toSkip.map((m, i) => (
                <li key={i}>
                  <strong>{m.filename}</strong>
                  {` · ${MATCH_TEXTS[m.status]}`}
                  {m.candidates.length > 0 && <div class="small muted">{m.candidates.join(' · ')}</div>}
                </li>
              ))}
            </ul>
          )}
          {ready.length > 0 && (
            <details>
              <summary>Show matched files</summary>
              <ul class="match-list">
                {ready.map((m, i) => (
                  <li key={i}>{`${m.filename} → ${m.candidates[0] ?? ''}`}</li>
                ))}
              </ul>
            </details>
          )}
        </div>
      )}

      {ratingPreview && (
        <div class="card" role="region" aria-label="Star review" ref={starReviewCard}>
          <h2>Review matches</h2>
          <p class="status-line">
            {`${marks.length} to mark with ${starsText(ratingPreview.rating)} · ${leftAlone.length} left as they are`}
          </p>
          {leftAlone.length > 0 && (
            <ul class="match-list">
              {leftAlone.map((e, i) => (
                <li key={i}>
                  <strong>{e.filename}</strong>
                  {` · ${PLAN_TEXTS[e.plan as keyof typeof PLAN_TEXTS]}`}
                  {e.candidates.length > 1 && <div class="small muted">{e.candidates.join(' · ')}</div>}
                </li>
              ))}
            </ul>
          )}
          {marks.length > 0 && (
            <details>
              <summary>Show the files to mark</summary>
              <ul class="match-list">
                {marks.map((e, i) => {
                  let line = `${e.filename} → ${e.candidates[0] ?? ''}`;
                  if (e.plan === 'raise')
                    line += e.current === null ? ' (sidecar has no rating yet)' : ` (now ${starsText(e.current)})`;
                  return <li key={i}>{line}</li>;
                })}
              </ul>
            </details>
          )}
        </div>
      )}

      {ratingResult && (
        <div class="card" role="region" aria-label="Star results" ref={starResultCard}>
          <h2>{ratingResult.failed.length === 0 ? 'Picks marked' : 'Some picks were not marked'}</h2>
          <p class="status-line">
            {`${ratingResult.created + ratingResult.raised} marked with ${starsText(ratingResult.rating)} · ` +
              `${ratingResult.already_rated} already rated · ${ratingResult.skipped} left as they are · ` +
              `${ratingResult.failed.length} failed`}
          </p>
          {ratingResult.failed.length > 0 && (
            <ul class="match-list">
              {ratingResult.failed.map((f, i) => (
                <li key={i}>{`${f.filename} · ${f.reason}`}</li>
              ))}
            </ul>
          )}
          <p class="small muted">Import the folder into Lightroom Classic and filter by rating to see the client’s picks.</p>
        </div>
      )}

      {copyResult && (
        <div class="card" role="region" aria-label="Copy results" ref={copyResultCard}>
          <h2>Copy complete</h2>
          <p class="status-line">
            {`${copyResult.copied} copied · ${copyResult.skipped} skipped · ${copyResult.failed.length} failed`}
          </p>
          {copyResult.failed.length > 0 && (
            <ul class="match-list">
              {copyResult.failed.map((f, i) => (
                <li key={i}>{`${f.filename} · ${f.reason}`}</li>
              ))}
            </ul>
          )}
        </div>
      )}

      <div class="row actions-bar">
        <button type="button" class="btn" disabled={isBusy} onClick={onBack}>
          Back
        </button>
        {primary}
      </div>
    </section>
  );
}
