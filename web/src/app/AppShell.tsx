import { useEffect, useRef, useState } from 'preact/hooks';
import { currentActivity } from '../lib/activity';
import {
  errorText,
  nativeCommands,
  onBackupProgress,
  onFootageProgress,
  onLookProgress,
  onUploadProgress,
} from '../lib/commands';
import { useScope, useSubscription } from '../lib/lifecycle';
import { followResume } from '../lib/startup';
import { cameraMode, cameraSessionEnded, hasUploadWork } from '../lib/snapshot';
import type { SessionSnapshot } from '../lib/types/account';
import type { BackupStatus } from '../lib/types/backup';
import type { FootageStatus } from '../lib/types/footage';
import type { LookStatus } from '../lib/types/look';
import type { Screen } from '../lib/types/screen';
import type { UploadStats } from '../lib/types/upload';
import { ConfirmHost, ErrorBox, focusScreen, useActionsBarRule } from '../ui';
import { Rail } from './Rail';
import { canShow, SCREENS } from './screens';

interface View {
  screen: Screen;
  /** Counts navigations, so that every visit builds its screen afresh. */
  visit: number;
}

export function AppShell() {
  const scope = useScope();
  const [snapshot, setSnapshotState] = useState<SessionSnapshot | null>(null);
  const snapshotRef = useRef<SessionSnapshot | null>(null);
  // Counts the snapshots stored, so that an answer asked for before another
  // was stored does not replace it.
  const stored = useRef(0);
  const setSnapshot = (next: SessionSnapshot) => {
    stored.current += 1;
    snapshotRef.current = next;
    setSnapshotState(next);
  };
  const [view, setView] = useState<View>({ screen: 'home', visit: 0 });
  const [startError, setStartError] = useState<string | null>(null);
  const [uploadStats, setUploadStats] = useState<UploadStats | null>(null);
  const [footageStatus, setFootageStatus] = useState<FootageStatus | null>(null);
  const [backupStatus, setBackupStatus] = useState<BackupStatus | null>(null);
  const [lookStatus, setLookStatus] = useState<LookStatus | null>(null);
  const [studioError, setStudioError] = useState('');
  const [studioFailures, setStudioFailures] = useState(0);
  const [opening, setOpeningState] = useState(false);
  const openingRef = useRef(false);
  const setOpening = (value: boolean) => {
    openingRef.current = value;
    setOpeningState(value);
  };

  const go = (screen: Screen) => {
    if (!canShow(screen)) return;
    setView((current) => (current.screen === screen ? current : { screen, visit: current.visit + 1 }));
  };

  // The snapshot's pending count is read once per answer; when the progress
  // events show the queue has drained while the snapshot still counts rows
  // waiting, it is stale (Home would say "In progress"): ask again, once per
  // drained stretch.
  const drainRefreshed = useRef(false);
  const takeUploadStats = (stats: UploadStats) => {
    setUploadStats(stats);
    const active = stats.queued + stats.uploading + stats.uploaded;
    if (active > 0) {
      drainRefreshed.current = false;
      return;
    }
    const now = snapshotRef.current;
    if (!now || drainRefreshed.current || now.pending <= stats.failed) return;
    drainRefreshed.current = true;
    scope.guard(nativeCommands.session()).then(setSnapshot, () => {});
  };
  useSubscription(scope, onUploadProgress, takeUploadStats);
  useSubscription(scope, onFootageProgress, setFootageStatus);
  useSubscription(scope, onBackupProgress, setBackupStatus);
  useSubscription(scope, onLookProgress, setLookStatus);

  useEffect(() => {
    const ignore = () => {};
    scope.guard(nativeCommands.lookStatus()).then(setLookStatus, ignore);
    scope.guard(nativeCommands.footageStatus()).then(setFootageStatus, ignore);
    scope.guard(nativeCommands.backupStatus()).then(setBackupStatus, ignore);

    const startUp = async () => {
      let first: SessionSnapshot;
      try {
        first = await scope.guard(nativeCommands.session());
      } catch (e) {
        setStartError(errorText(e));
        return;
      }
      setSnapshot(first);
      // The page also starts again in a program that has run all along (its
      // web process ended and the window loaded it anew): workers that run
      // already are left as they are, paused or not, their transfers going
      // on; only a program without them has a job to take up again.
      const resume = async () => {
        if (first.engine_running) return;
        const answer = nativeCommands.resumePending();
        // Only the job commands sent after the resume count against its refusal.
        const refusal = followResume(
          (text) => {
            if (scope.alive()) setStartError(text);
          },
          () => {
            if (scope.alive()) setStartError(null);
          },
        );
        scope.hold(Promise.resolve(refusal.stop));
        try {
          setSnapshot(await scope.guard(answer));
          refusal.stop();
        } catch (e) {
          const text = errorText(e);
          if (cameraMode(first) && (await sessionEndedNow())) {
            refusal.stop();
            return;
          }
          refusal.refused(text);
        }
      };
      // A camera whose session the service has ended is refused with the
      // service's status line ("403 Forbidden: …"). The native side then
      // says so in the snapshot, and the Live camera screen shows it in its
      // own words beside the way on (disconnect, pair again): the refusal
      // shown above every screen as well would say it twice.
      const sessionEndedNow = async (): Promise<boolean> => {
        const before = stored.current;
        let now: SessionSnapshot;
        try {
          now = await scope.guard(nativeCommands.session());
        } catch {
          return false;
        }
        if (stored.current === before) setSnapshot(now);
        return cameraSessionEnded(now);
      };
      if (cameraMode(first)) {
        if (first.job) await resume();
        go('camera');
      } else if (first.logged_in && hasUploadWork(first)) {
        await resume();
        go('progress');
      }
    };
    void startUp();
  }, [scope]);

  const openStudio = () => {
    if (openingRef.current) return;
    setStudioError('');
    setOpening(true);
    scope
      .guard(nativeCommands.openStudio())
      .then(
        () => {},
        (e) => {
          setStudioError(errorText(e));
          setStudioFailures((n) => n + 1);
        },
      )
      .finally(() => setOpening(false));
  };

  const onLoggedIn = (next: SessionSnapshot) => {
    setSnapshot(next);
    if (hasUploadWork(next)) {
      go('progress');
      // A paired camera's workers run without a sign-in: signing in
      // leaves them be.
      if (!next.engine_running) scope.guard(nativeCommands.resumePending()).then(setSnapshot, () => {});
    } else {
      go('home');
    }
  };

  const onStarted = () => {
    scope.guard(nativeCommands.session()).then(setSnapshot, () => {});
    go('progress');
  };

  const onNewUpload = async () => {
    setSnapshot(await scope.guard(nativeCommands.session()));
    go('pick');
  };

  // Focus follows the screen: each newly shown screen takes it (its
  // heading, or the first field it focuses itself).
  const screenRef = useRef<HTMLDivElement>(null);
  const focusedVisit = useRef(-1);
  const ready = snapshot !== null;
  useEffect(() => {
    if (!ready || focusedVisit.current === view.visit) return;
    focusedVisit.current = view.visit;
    // A screen opens at its top, whatever the one before was scrolled to.
    const pane = screenRef.current?.closest('.content');
    if (pane) pane.scrollTop = 0;
    focusScreen(screenRef.current);
  }, [ready, view.visit]);

  const paneRef = useRef<HTMLElement>(null);
  useActionsBarRule(paneRef);

  const activity = currentActivity(uploadStats, footageStatus, backupStatus, lookStatus);

  const renderScreen = (session: SessionSnapshot) =>
    SCREENS[view.screen].render({
      session,
      latest: () => snapshotRef.current,
      activity,
      opening,
      go,
      canShow,
      openStudio,
      store: setSnapshot,
      onLoggedIn,
      onStarted,
      onNewUpload,
    });

  return (
    <ConfirmHost>
      <div class="app">
        <Rail
          snapshot={snapshot}
          screen={view.screen}
          activity={activity}
          opening={opening}
          onGo={go}
          onOpenStudio={openStudio}
          canShow={canShow}
        />
        <main class="content" ref={paneRef}>
          <div class="column">
            {startError !== null && <ErrorBox>{startError}</ErrorBox>}
            {snapshot && studioError !== '' && <ErrorBox reveal={studioFailures}>{studioError}</ErrorBox>}
            {snapshot ? (
              <div class="screen" key={view.visit} ref={screenRef} tabIndex={-1}>
                {renderScreen(snapshot)}
              </div>
            ) : (
              startError === null && <p class="muted">Starting…</p>
            )}
          </div>
        </main>
      </div>
    </ConfirmHost>
  );
}
