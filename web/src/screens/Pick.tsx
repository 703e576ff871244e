import './Pick.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, nativeCommands } from '../lib/commands';
import { useFolderLook } from '../lib/folderLook';
import { FOLDER_GONE, formatCount, formatDate, formatSize } from '../lib/format';
import { useScope } from '../lib/lifecycle';
import type { FunctionRow } from '../lib/types/account';
import type { FolderPreview, JobInfo, StartArgs } from '../lib/types/upload';
import { Dropdown } from '../dropdown';
import { Check, ErrorBox, MiddlePath, Spinner } from '../ui';

interface PickProps {
  lastJob: JobInfo | null;
  onStarted: () => void;
}

/** A wedding of the list, in this screen's own form. */
export interface PickGroup {
  id: string;
  title: string;
  couple: string;
  status: string;
  rows: FunctionRow[];
}

export function pickGroups(rows: FunctionRow[]): PickGroup[] {
  const groups: PickGroup[] = [];
  const byId = new Map<string, PickGroup>();
  for (const row of rows) {
    let group = byId.get(row.wedding_id);
    if (!group) {
      group = {
        id: row.wedding_id,
        title: row.wedding_title,
        couple: row.couple_names,
        status: row.wedding_status,
        rows: [],
      };
      byId.set(row.wedding_id, group);
      groups.push(group);
    }
    group.rows.push(row);
  }
  return groups;
}

/** Keeps the chosen wedding and function pointing at rows that exist. */
export function validChoice(groups: PickGroup[], weddingId: string, functionId: string): [string, string] {
  let wedding = weddingId;
  if (groups.length > 0 && !groups.some((g) => g.id === wedding)) wedding = groups[0].id;
  const chosen = groups.find((g) => g.id === wedding);
  let fn = functionId;
  if (chosen && !chosen.rows.some((r) => r.function_id === fn)) fn = chosen.rows[0]?.function_id ?? '';
  return [wedding, fn];
}

function functionLabel(row: FunctionRow): string {
  let text = row.function_name;
  if (row.date) text += ` · ${formatDate(row.date)}`;
  if (row.photo_count > 0) text += ` · ${formatCount(row.photo_count)} photos`;
  return text;
}

/** A start's refusal that came while its give-up was unanswered. */
interface KeptRefusal {
  request: number;
  reason: unknown;
}

interface MadePreview extends FolderPreview {
  folder: string;
  raw: boolean;
}

/** A look at `folder` with or without its RAW files: what it holds, and what was looked at. */
function readFolder({ folder, raw }: { folder: string; raw: boolean }): Promise<MadePreview> {
  return nativeCommands
    .previewFolder(folder, raw)
    .then((answer) => ({ files: answer.files, bytes: answer.bytes, folder, raw }));
}

export function previewLine(preview: FolderPreview, effectiveRaw: boolean, watchExports: boolean): string {
  if (preview.files > 0) {
    const kinds = effectiveRaw ? 'JPG, PNG, HEIC, WEBP + supported RAW' : 'JPG, PNG, HEIC, WEBP';
    return `${formatCount(preview.files)} photos · ${formatSize(preview.bytes)} (${kinds}, subfolders included)`;
  }
  if (watchExports) return 'No supported photos yet. You can start watching now.';
  if (effectiveRaw) return 'No supported photos in this folder.';
  return 'No JPG/PNG/HEIC/WEBP files in this folder. Enable RAW to include camera originals.';
}

export function PickScreen({ lastJob, onStarted }: PickProps) {
  const scope = useScope();
  const [rows, setRows] = useState<FunctionRow[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [weddingId, setWeddingId] = useState(lastJob?.wedding_id ?? '');
  const [functionId, setFunctionId] = useState(lastJob?.function_id ?? '');
  const [folder, setFolder] = useState<string | null>(lastJob?.folder ?? null);
  const [includeRaw, setIncludeRaw] = useState(lastJob?.include_raw ?? false);
  const [watchExports, setWatchExports] = useState(lastJob?.watch_exports ?? false);
  // Asks for another look at the chosen folder (chosen again after a look
  // that found nothing to show).
  const [looks, setLooks] = useState(0);
  // The folder a start is reading while it runs: its listing may hang (a
  // network share that stops answering), and the button says what it waits
  // for. Kept apart from the chosen folder, which may change meanwhile.
  const [reading, setReading] = useState<string | null>(null);
  const starting = reading !== null;
  // The starts sent, by number, and those given up (from the moment the
  // give-up is asked for): a given-up start's refusal is its answer to the
  // give-up, not news for the user, and it never overtakes a start sent
  // after it. A refusal that comes while the give-up is still unanswered is
  // kept, in case the give-up fails and the refusal is the start's last word.
  const startRequest = useRef(0);
  const givenUp = useRef(new Set<number>());
  const refusedWhileGivingUp = useRef<KeptRefusal | null>(null);
  const [givingUp, setGivingUp] = useState(false);
  // The error of the last action, and whether it comes into view: all but
  // the failed preview of the folder the screen opened with (the last
  // job's), which the user finds where it stands.
  const [error, setError] = useState<{ text: string; reveal: number } | null>(null);
  const failures = useRef(0);
  const fail = (e: unknown, reveal = true) => setError({ text: errorText(e), reveal: reveal ? ++failures.current : 0 });
  const openingPreview = useRef(true);
  // The folder chosen now, for a start that answers after a change.
  const folderRef = useRef(folder);
  folderRef.current = folder;
  // The folder's line: what it holds, or that it is gone, as a look again
  // after a refused start found it. A refusal brought into view once is
  // brought into view again as the new line moves it.
  const folderLook = useFolderLook(scope, readFolder, () =>
    setError((e) => (e && e.reveal > 0 ? { ...e, reveal: ++failures.current } : e)),
  );
  const { preview, gone } = folderLook;

  const effectiveRaw = includeRaw && !watchExports;
  const groups = rows ? pickGroups(rows) : [];
  const chosenWedding = groups.find((g) => g.id === weddingId) ?? null;
  const chosenFunction = chosenWedding?.rows.find((r) => r.function_id === functionId) ?? null;
  const currentPreview =
    preview && folder !== null && preview.folder === folder && preview.raw === effectiveRaw ? preview : null;
  const canStart =
    folder !== null &&
    chosenWedding !== null &&
    chosenFunction !== null &&
    currentPreview !== null &&
    (watchExports || currentPreview.files > 0) &&
    !starting &&
    !givingUp;

  const loadList = async () => {
    setListError(null);
    setRows(null);
    try {
      const answer = await scope.guard(nativeCommands.listFunctions());
      setRows(answer);
      const [w, f] = validChoice(pickGroups(answer), weddingIdRef.current, functionIdRef.current);
      setWeddingId(w);
      setFunctionId(f);
    } catch (e) {
      setListError(errorText(e));
      setRows([]);
    }
  };
  // The list answer may arrive after the user has touched the drop-downs.
  const weddingIdRef = useRef(weddingId);
  weddingIdRef.current = weddingId;
  const functionIdRef = useRef(functionId);
  functionIdRef.current = functionId;

  useEffect(() => {
    void loadList();
  }, []);

  useEffect(() => {
    const last = folderLook.begin();
    const opening = openingPreview.current;
    openingPreview.current = false;
    setError(null);
    if (folder === null) return;
    scope.guard(readFolder({ folder, raw: effectiveRaw })).then(
      (answer) => {
        if (last()) folderLook.show(answer);
      },
      (e) => {
        if (last()) fail(e, !opening);
      },
    );
  }, [folder, effectiveRaw, looks]);

  const chooseWedding = (id: string) => {
    const [w, f] = validChoice(groups, id, functionId);
    setWeddingId(w);
    setFunctionId(f);
  };

  const chooseFolder = async () => {
    setError(null);
    try {
      const path = await scope.guard(nativeCommands.chooseFolder());
      if (typeof path !== 'string') return;
      setFolder(path);
      // The same folder again, once its last look showed nothing: looked at anew.
      if (path === folder && currentPreview === null) setLooks((n) => n + 1);
    } catch (e) {
      fail(e);
    }
  };

  const start = async () => {
    if (!canStart || folder === null || !chosenWedding || !chosenFunction) return;
    const request = ++startRequest.current;
    setReading(folder);
    setError(null);
    const args: StartArgs = {
      folder,
      wedding_id: chosenWedding.id,
      wedding_title: chosenWedding.title,
      function_id: chosenFunction.function_id,
      function_name: chosenFunction.function_name,
      include_raw: effectiveRaw,
    };
    if (watchExports) args.watch_exports = true;
    try {
      await scope.guard(nativeCommands.start(args));
      // A start given up that had got past its listing before the give-up
      // did begin its upload; it is followed unless a later start is
      // already on its way (which replaces it).
      if (givenUp.current.has(request) && request !== startRequest.current) return;
      onStarted();
    } catch (e) {
      if (givenUp.current.has(request)) {
        refusedWhileGivingUp.current = { request, reason: e };
        return;
      }
      refused(e, folder, effectiveRaw);
    } finally {
      if (scope.alive() && !givenUp.current.has(request)) setReading(null);
    }
  };

  const refused = (reason: unknown, at: string, raw: boolean) => {
    fail(reason);
    if (at === folderRef.current) folderLook.lookAgain({ folder: at, raw });
  };

  // Gives up the start that reads its folder: the screen is the user's
  // again at once, and the next start is sent only once the native side
  // has recorded the give-up, so that it is never taken for the old one.
  const giveUp = async () => {
    if (reading === null || givingUp) return;
    const request = startRequest.current;
    const at = reading;
    const raw = effectiveRaw;
    givenUp.current.add(request);
    refusedWhileGivingUp.current = null;
    setGivingUp(true);
    try {
      await scope.guard(nativeCommands.giveUpStart());
      setReading(null);
    } catch (e) {
      // Not given up: the start is the user's to wait for again, or, when
      // it was refused meanwhile, its refusal is what it came to.
      givenUp.current.delete(request);
      // (Set by the start's answer while this waited.)
      const kept = refusedWhileGivingUp.current as KeptRefusal | null;
      if (kept && kept.request === request) {
        setReading(null);
        refused(kept.reason, at, raw);
      } else {
        fail(e);
      }
    } finally {
      refusedWhileGivingUp.current = null;
      if (scope.alive()) setGivingUp(false);
    }
  };

  let startLabel = 'Start';
  if (chosenFunction) {
    startLabel = `${watchExports ? 'Start watching for' : 'Start uploading to'} ${chosenFunction.function_name}`;
  }

  return (
    <section class="pick">
      <h1>New upload</h1>
      <p class="muted">Every photo is tagged to one wedding function. Pick it before you start.</p>

      <div class="card">
        {rows === null ? (
          <p class="muted">
            <Spinner /> Loading weddings…
          </p>
        ) : listError !== null ? (
          <ErrorBox>
            {listError}{' '}
            <button type="button" class="btn-link" onClick={() => void loadList()}>
              Retry
            </button>
          </ErrorBox>
        ) : groups.length === 0 ? (
          <p class="muted">No functions assigned to you yet. Ask your company admin.</p>
        ) : (
          <>
            <div class="field">
              <span class="label" id="pick-wedding">
                Wedding
              </span>
              <Dropdown
                labelledBy="pick-wedding"
                value={weddingId}
                options={groups.map((g) => ({ value: g.id, label: g.couple !== '' ? `${g.title} — ${g.couple}` : g.title }))}
                onChange={chooseWedding}
              />
            </div>
            <div class="field">
              <span class="label" id="pick-function">
                Function
              </span>
              <Dropdown
                labelledBy="pick-function"
                value={functionId}
                options={(chosenWedding?.rows ?? []).map((r) => ({ value: r.function_id, label: functionLabel(r) }))}
                onChange={setFunctionId}
              />
            </div>
          </>
        )}
      </div>

      <div class="card">
        <div class="field">
          <span class="label">Folder or memory card</span>
          <div class="folder-row">
            {folder !== null ? (
              <MiddlePath path={folder} class="folder" />
            ) : (
              <span class="muted folder">Nothing chosen</span>
            )}
            <button type="button" class="btn" onClick={() => void chooseFolder()}>
              Choose…
            </button>
          </div>
        </div>
        <Check checked={watchExports} disabled={starting} onChange={setWatchExports}>
          Watch a Lightroom Classic export folder
        </Check>
        {watchExports ? (
          <p class="small muted">
            Choose a folder for this wedding function only. Start watching, then export JPEGs to that folder from
            Lightroom Classic. Existing supported photos and new exports will upload, including files in subfolders.
          </p>
        ) : (
          <>
            <Check checked={includeRaw} disabled={starting} onChange={setIncludeRaw}>
              Include camera RAW files
            </Check>
            <p class="small muted">
              RAW and JPEG copies upload as separate photos. RAW files can take longer to upload and process. Camera
              format support is confirmed when processing finishes.
            </p>
          </>
        )}
        {currentPreview && (
          <p class={`small preview-line${currentPreview.files === 0 && !watchExports ? ' warn' : ''}`}>
            {previewLine(currentPreview, effectiveRaw, watchExports)}
          </p>
        )}
        {gone !== null && gone.folder === folder && <p class="small preview-line warn">{FOLDER_GONE}</p>}
        <p class="small muted">
          Files are only read. Nothing on the card is moved or deleted. Maximum 200 MiB per photo; choose folders with
          at most 25,000 photos.
        </p>
      </div>

      {error !== null && <ErrorBox reveal={error.reveal}>{error.text}</ErrorBox>}

      <div class="row actions-bar">
        <button
          type="button"
          class={`btn btn-primary${starting ? ' is-busy' : ''}`}
          disabled={!canStart}
          title={starting ? undefined : startLabel}
          onClick={() => void start()}
        >
          {reading !== null ? (
            <>
              <Spinner />
              <span class="reading" role="status">
                {'Reading\u00a0'}
                <MiddlePath path={reading} />
                {'\u2026'}
              </span>
            </>
          ) : (
            <span class="btn-label">{startLabel}</span>
          )}
        </button>
        {starting && (
          <button type="button" class="btn give-up" disabled={givingUp} onClick={() => void giveUp()}>
            Stop waiting
          </button>
        )}
      </div>
    </section>
  );
}
