import type { ComponentChild } from 'preact';
import type { ActivityLine } from '../lib/activity';
import { cameraMode, uploadTarget } from '../lib/snapshot';
import type { SessionSnapshot } from '../lib/types/account';
import type { Screen } from '../lib/types/screen';
import { BackupScreen } from '../screens/Backup';
import { CameraScreen } from '../screens/Camera';
import { FootageScreen } from '../screens/Footage';
import { HomeScreen } from '../screens/Home';
import { LookScreen } from '../screens/Look';
import { LoginScreen } from '../screens/Login';
import { PickScreen } from '../screens/Pick';
import { ProgressScreen } from '../screens/Progress';
import { RawsScreen } from '../screens/Raws';
import { SettingsScreen } from '../screens/Settings';

/** What the shell hands to whichever screen it draws. */
export interface ShellContext {
  /** The snapshot the screen is drawn with. */
  session: SessionSnapshot;
  /** The snapshot as it is now; handlers read this, not the one they closed over. */
  latest: () => SessionSnapshot | null;
  /** The line of running work the rail shows, which Home shows too. */
  activity: ActivityLine | null;
  opening: boolean;
  go: (screen: Screen) => void;
  canShow: (screen: Screen) => boolean;
  openStudio: () => void;
  store: (snapshot: SessionSnapshot) => void;
  onLoggedIn: (snapshot: SessionSnapshot) => void;
  onStarted: () => void;
  onNewUpload: () => Promise<void>;
}

export interface ScreenEntry {
  /** Whether this build holds the screen; nothing leads to one that is not built. */
  built: boolean;
  render: (ctx: ShellContext) => ComponentChild;
}

/** Every screen of the page, and how the shell draws it. */
export const SCREENS: Readonly<Record<Screen, ScreenEntry>> = {
  home: {
    built: true,
    render: (c) => (
      <HomeScreen
        session={c.session}
        activity={c.activity}
        opening={c.opening}
        uploadScreen={uploadTarget(c.session)}
        onOpenStudio={c.openStudio}
        onGo={c.go}
        canShow={c.canShow}
      />
    ),
  },
  login: {
    built: true,
    render: (c) => (
      <LoginScreen apiBase={c.session.api_base} onOpenSettings={() => c.go('settings')} onLoggedIn={c.onLoggedIn} />
    ),
  },
  pick: {
    built: true,
    render: (c) => <PickScreen lastJob={c.session.job} onStarted={c.onStarted} />,
  },
  progress: {
    built: true,
    render: (c) => <ProgressScreen job={c.session.job} onNewUpload={c.onNewUpload} />,
  },
  camera: {
    built: true,
    render: (c) => (
      <CameraScreen
        session={c.session}
        onChanged={c.store}
        onBack={() => {
          const now = c.latest();
          c.go(now && cameraMode(now) ? 'camera' : now?.logged_in ? 'home' : 'login');
        }}
      />
    ),
  },
  backup: {
    built: true,
    render: (c) => <BackupScreen onBack={() => c.go('home')} />,
  },
  raws: {
    built: true,
    render: (c) => <RawsScreen onBack={() => c.go('home')} />,
  },
  footage: {
    built: true,
    render: (c) => <FootageScreen signedIn={c.session.logged_in} onBack={() => c.go('home')} />,
  },
  look: {
    built: true,
    render: (c) => <LookScreen onBack={() => c.go('home')} />,
  },
  settings: {
    built: true,
    render: (c) => (
      <SettingsScreen
        session={c.session}
        onChanged={(next) => {
          c.store(next);
          if (!next.logged_in && !cameraMode(next)) c.go('home');
        }}
        onBack={() => {
          const now = c.latest();
          c.go(now && cameraMode(now) ? 'camera' : 'home');
        }}
      />
    ),
  },
};

export function canShow(screen: Screen): boolean {
  return SCREENS[screen].built;
}
