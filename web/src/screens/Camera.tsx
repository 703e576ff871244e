import './Camera.css';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, nativeCommands, onUploadProgress } from '../lib/commands';
import { formatClockTime } from '../lib/format';
import { useAction, useScope, useSubscription } from '../lib/lifecycle';
import { cameraSessionEnded } from '../lib/snapshot';
import type { SessionSnapshot } from '../lib/types/account';
import type { FolderPreview, UploadStats } from '../lib/types/upload';
import { ErrorBox, showAppeared, useLateError } from '../ui';

interface CameraProps {
  session: SessionSnapshot;
  onChanged: (snapshot: SessionSnapshot) => void;
  onBack: () => void;
}

export const POLL_MS = 3000;

export const DISCONNECT_QUESTION =
  'Disconnect and clear this computer\u2019s pending queue? Local photos and uploaded photos are kept. End the session in Tarvix to revoke its access.';

export function cameraStatusLine(session: SessionSnapshot): string {
  const camera = session.camera;
  if (!camera) return '';
  const word = session.camera_error ? 'Needs attention' : camera.status.replace(/_/g, ' ');
  // A session the service has ended has no expiry left to tell.
  const expires = cameraSessionEnded(session) ? null : formatClockTime(camera.expires_at);
  return expires === null ? word : `${word} · expires ${expires}`;
}

export function folderCheckLine(result: FolderPreview): string {
  const mb = (result.bytes / 1048576).toFixed(1);
  const advice =
    result.files === 0
      ? 'An empty folder is fine. Take a JPEG test shot and check again.'
      : 'This confirms readable image entries; confirm a new test shot and Ready before an event.';
  return `Folder check: ${result.files} supported images · ${mb} MB. ${advice}`;
}

export function CameraScreen({ session, onChanged, onBack }: CameraProps) {
  const scope = useScope();
  const { busy, error, failures, setError, run } = useAction(scope);
  const [code, setCode] = useState('');
  const [laptopName, setLaptopName] = useState('Wedding laptop');
  const [folder, setFolder] = useState(session.job?.folder ?? '');
  const [stats, setStats] = useState<UploadStats | null>(null);
  const [confirming, setConfirming] = useState(false);

  const [checkResult, setCheckResult] = useState<FolderPreview | null>(null);
  const [checkedFolder, setCheckedFolder] = useState('');
  const [checkError, setCheckError] = useState<string | null>(null);
  const [checkFailures, setCheckFailures] = useState(0);
  const [checking, setChecking] = useState(false);

  // Snapshots handed on by a pairing, a folder start or a disconnect. A
  // `session` poll that was sent before one of them was answered describes
  // the state before it, so its answer is dropped rather than undoing it.
  const actionAnswers = useRef(0);
  const pollSent = useRef(0);
  const pollApplied = useRef(0);
  const takeActionSnapshot = (next: SessionSnapshot) => {
    actionAnswers.current += 1;
    onChanged(next);
  };

  useSubscription(scope, onUploadProgress, setStats);

  const pollStarted = useRef(false);
  if (!pollStarted.current) {
    pollStarted.current = true;
    scope.every(POLL_MS, () => {
      const seq = ++pollSent.current;
      const answersAtSend = actionAnswers.current;
      scope.guard(nativeCommands.session()).then(
        (next) => {
          // Polls can overlap when the service is slow: only a newer one counts.
          if (answersAtSend !== actionAnswers.current || seq <= pollApplied.current) return;
          pollApplied.current = seq;
          onChanged(next);
        },
        () => {},
      );
    });
  }

  const camera = session.camera;
  const paused = stats?.paused === true;
  const failedLocal = stats?.failed ?? 0;
  // The service ended the session: no folder can be started with it, and
  // the way on is to disconnect and pair again.
  const ended = cameraSessionEnded(session);
  const lateEngineError = useLateError(stats?.last_error, stats !== null);
  // The end found while the screen is shown comes into view, in the
  // engine's refusal's place.
  const lateEnd = useLateError(ended ? session.camera_error : null, true);
  // What an upload action taken before the end was known failed with (the
  // service's "403 Forbidden: …") is the end itself, which the card now says
  // in its words: it goes, and so does a failure that comes after.
  const endedNow = useRef(ended);
  endedNow.current = ended;
  useEffect(() => {
    if (ended) setError(null);
  }, [ended]);
  const uploadAction = (action: () => Promise<void>) =>
    void run(async () => {
      const before = endedNow.current;
      try {
        await action();
      } catch (e) {
        if (!before && endedNow.current) return;
        throw e;
      }
    });

  const pair = (e: Event) => {
    e.preventDefault();
    const form = e.currentTarget as HTMLFormElement;
    if (busy) return;
    // Only a form within its limits runs the pairing.
    if (typeof form.checkValidity === 'function' && !form.checkValidity()) return;
    if (code.length < 16 || code.length > 32 || laptopName === '' || laptopName.length > 80) return;
    void run(async () => {
      const next = await scope.guard(nativeCommands.cameraPair(code, laptopName));
      takeActionSnapshot(next);
      setCode('');
    });
  };

  const chooseFolder = () =>
    void run(async () => {
      const path = await scope.guard(nativeCommands.chooseFolder());
      if (typeof path === 'string') setFolder(path);
    });

  const startWatching = () =>
    uploadAction(async () => {
      takeActionSnapshot(await scope.guard(nativeCommands.cameraStart(folder)));
    });

  const pauseOrResume = () =>
    uploadAction(async () => {
      await scope.guard(paused ? nativeCommands.resume() : nativeCommands.pause());
    });

  const retry = () =>
    uploadAction(async () => {
      await scope.guard(nativeCommands.retryFailed());
    });

  const disconnect = () =>
    void run(async () => {
      const next = await scope.guard(nativeCommands.cameraDisconnect());
      takeActionSnapshot(next);
      setConfirming(false);
      setFolder('');
    });

  const checkFolder = async () => {
    if (folder === '' || checking) return;
    const target = folder;
    setChecking(true);
    setCheckError(null);
    setCheckResult(null);
    setCheckedFolder(target);
    try {
      setCheckResult(await scope.guard(nativeCommands.previewFolder(target, false)));
    } catch (e) {
      setCheckError(errorText(e));
      setCheckFailures((n) => n + 1);
    } finally {
      if (scope.alive()) setChecking(false);
    }
  };

  const showCheck = checkedFolder !== '' && checkedFolder === folder;

  // A long folder shows its end, the part that names it.
  const folderRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const input = folderRef.current;
    if (input) input.scrollLeft = input.scrollWidth;
  }, [folder, camera !== null]);

  // The question puts the focus on its safe answer; closing it returns the
  // focus to the link that asked.
  const keepRef = useRef<HTMLButtonElement>(null);
  const askRef = useRef<HTMLButtonElement>(null);
  const asked = useRef(false);
  useLayoutEffect(() => {
    if (confirming) {
      asked.current = true;
      keepRef.current?.focus();
    } else if (asked.current) {
      asked.current = false;
      askRef.current?.focus();
    }
  }, [confirming]);

  // The pairing form that takes the paired view's place after a disconnect
  // is shorter than it: the pane, left where the Disconnect button was,
  // would show the form's foot. It is shown from its top, its heading
  // taking the focus the button had.
  const formRef = useRef<HTMLFormElement>(null);
  const wasPaired = useRef(camera !== null);
  useLayoutEffect(() => {
    const before = wasPaired.current;
    wasPaired.current = camera !== null;
    if (before && camera === null && formRef.current) showAppeared(formRef.current);
  }, [camera !== null]);

  const disconnectControl = !confirming ? (
    <p>
      <button
        type="button"
        class={ended ? 'btn btn-primary' : 'btn-link'}
        ref={askRef}
        onClick={() => setConfirming(true)}
      >
        Disconnect this companion
      </button>
    </p>
  ) : (
    <div class="card confirm-card">
      <p>{DISCONNECT_QUESTION}</p>
      <div class="row">
        <button type="button" class="btn btn-primary" ref={keepRef} onClick={() => setConfirming(false)}>
          Keep connected
        </button>
        <button type="button" class="btn btn-danger" disabled={busy} onClick={disconnect}>
          Disconnect
        </button>
      </div>
    </div>
  );

  return (
    <section class="camera">
      <h1>Live camera</h1>
      <p class="muted">
        Connect your camera by USB to its tethering software. Tarvix watches the folder where that software saves JPEGs.
      </p>

      {!camera ? (
        <form class="card form" onSubmit={pair} ref={formRef}>
          <h2>Pair with a wedding function</h2>
          <p class="small muted">
            In Studio, open the wedding or event, choose Live camera and create a pairing code for the function or
            session. Paste it here within 10 minutes.
          </p>
          <label class="field">
            <span class="label">Pairing code</span>
            <input
              type="text"
              name="pairing-code"
              class="input-pairing"
              required
              minLength={16}
              maxLength={32}
              autoComplete="off"
              autoCapitalize="off"
              autoCorrect="off"
              spellcheck={false}
              placeholder="XXXX-XXXX-XXXX-XXXX"
              value={code}
              onInput={(e) => setCode(e.currentTarget.value)}
            />
          </label>
          <label class="field">
            <span class="label">Laptop name</span>
            <input
              type="text"
              name="laptop-name"
              required
              maxLength={80}
              value={laptopName}
              onInput={(e) => setLaptopName(e.currentTarget.value)}
            />
          </label>
          <p class="small muted">
            Connecting to {session.api_base}. This code grants uploads for one function only.
          </p>
          <div class="row">
            <button type="submit" class="btn btn-primary" disabled={busy}>
              {busy ? 'Pairing…' : 'Pair camera'}
            </button>
          </div>
        </form>
      ) : (
        <>
          <div class="card" role="group" aria-label="Connection">
            <h2>{camera.wedding_title}</h2>
            <p class="small">
              <strong>{camera.function_name}</strong> · {camera.label}
            </p>
            <p class="small muted">{cameraStatusLine(session)}</p>
            {session.camera_error && <ErrorBox reveal={lateEnd}>{session.camera_error}</ErrorBox>}
            {ended && disconnectControl}
            <div class="counters">
              <div>
                <span class="count">{camera.ready}</span>
                <span class="count-label">Ready</span>
              </div>
              <div>
                <span class="count">{camera.processing}</span>
                <span class="count-label">Processing</span>
              </div>
              <div>
                <span class="count">{stats ? stats.queued + stats.uploading : 0}</span>
                <span class="count-label">Local queue</span>
              </div>
              <div>
                <span class="count">{failedLocal + camera.failed}</span>
                <span class="count-label">Failed</span>
              </div>
            </div>
          </div>

          <div class="card">
            <h2>Choose the camera output folder</h2>
            <p class="small muted">
              Use a dedicated folder for this function. Existing and new JPEG, PNG, HEIC and WebP files in it will
              upload. RAW files are skipped. Originals stay on your computer.
            </p>
            <label class="field">
              <span class="label">Tether output folder</span>
              <input
                ref={folderRef}
                type="text"
                class="input-path"
                readOnly
                value={folder}
                placeholder="No folder selected"
                title={folder || undefined}
              />
            </label>
            <div class="row">
              <button type="button" class="btn" disabled={busy} onClick={chooseFolder}>
                Choose folder
              </button>
              <button
                type="button"
                class={ended ? 'btn' : 'btn btn-primary'}
                disabled={busy || folder === '' || ended}
                onClick={startWatching}
              >
                {session.job ? 'Reconnect folder' : 'Start watching'}
              </button>
            </div>
            {session.job && (
              <p class="small muted">
                Keep this app and your tethering software open. Folder reconnects are detected automatically. Files
                wait until they stop changing for two seconds.
              </p>
            )}
          </div>

          <div class="row">
            <button
              type="button"
              class="btn"
              disabled={busy || !session.engine_running || ended}
              onClick={pauseOrResume}
            >
              {paused ? 'Resume uploads' : 'Pause uploads'}
            </button>
            {/* Sent again with the ended session, the failed files would only
                fail again: nothing is retried until the camera is paired anew. */}
            {!ended && (
              <button type="button" class="btn" disabled={busy || failedLocal <= 0} onClick={retry}>
                Retry failed files ({failedLocal})
              </button>
            )}
          </div>

          {/* The service's refusal of an ended session ("403 Forbidden: …")
              is said once, in the card's words above. */}
          {stats?.last_error && !ended && <ErrorBox reveal={lateEngineError}>{stats.last_error}</ErrorBox>}

          {!ended && disconnectControl}
        </>
      )}

      {error !== null && <ErrorBox reveal={failures}>{error}</ErrorBox>}

      <details class="card checklist" open>
        <summary>Before the first shot</summary>
        <ol>
          <li>
            Use any camera whose supported tethering app saves JPEGs to this computer. Tarvix reads that folder; it
            does not install a camera driver or control the shutter.
          </li>
          <li>Choose JPEG or RAW + JPEG. Select one dedicated output folder for this wedding function.</li>
          <li>
            Take a test shot in the tethering app and check that a new JPEG appears in that folder. A USB connection
            alone does not prove capture is working.
          </li>
          <li>
            Start watching, then confirm Ready increases in Tarvix. Keep the laptop powered and awake while shooting.
          </li>
        </ol>
        <div class="row">
          <button type="button" class="btn" disabled={folder === '' || checking} onClick={() => void checkFolder()}>
            {checking ? 'Checking folder…' : 'Check selected folder'}
          </button>
        </div>
        {folder === '' && <p class="small muted">Pair above and choose a folder to check it.</p>}
        {showCheck && checkResult && (
          <p class="small" role="status">
            {folderCheckLine(checkResult)}
          </p>
        )}
        {showCheck && checkError !== null && (
          <ErrorBox reveal={checkFailures}>
            Folder unavailable: {checkError}. Reconnect the drive or choose the correct output folder.
          </ErrorBox>
        )}
        <p class="small muted">
          <strong>No tethering support?</strong> Use a card reader and regular uploads after capture. Keep the card
          inserted until uploads finish. RAW-only files are skipped; originals are never removed.
        </p>
      </details>

      {!camera && (
        <p>
          <button type="button" class="btn-link" onClick={onBack}>
            {session.logged_in ? 'Back' : 'Sign in with a phone number instead'}
          </button>
        </p>
      )}
    </section>
  );
}
