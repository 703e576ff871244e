import './Home.css';
import { Icon, type IconName } from '../icons';
import type { ActivityLine } from '../lib/activity';
import { cameraMode, cameraSessionEnded, watchingExports } from '../lib/snapshot';
import type { SessionSnapshot } from '../lib/types/account';
import type { Screen } from '../lib/types/screen';
import { PathInWords } from '../ui';

interface HomeProps {
  session: SessionSnapshot;
  activity: ActivityLine | null;
  opening: boolean;
  uploadScreen: Screen;
  onOpenStudio: () => void;
  onGo: (screen: Screen) => void;
  /** Whether this build holds the screen a tool leads to. */
  canShow?: (screen: Screen) => boolean;
}

interface Tool {
  name: string;
  icon: IconName;
  description: string;
  state: string | null;
  opens: Screen;
  shown: boolean;
}

export function homeTools(session: SessionSnapshot, uploadScreen: Screen): Tool[] {
  const camera = cameraMode(session);
  const watching = watchingExports(session);
  let uploadState: string | null = null;
  if (!session.logged_in) uploadState = 'Sign in first';
  else if (watching) uploadState = 'Watching a folder';
  else if (session.pending > 0) uploadState = 'In progress';
  return [
    {
      name: 'Back up a card',
      icon: 'backup',
      description: 'Copies a memory card to one or two drives, then reads every copy back to prove it matches the card.',
      state: null,
      opens: 'backup',
      shown: !camera,
    },
    {
      name: 'Upload photos',
      icon: 'upload',
      description:
        'From a card or a folder, into a wedding function. If the connection drops, it carries on from where it stopped.',
      state: uploadState,
      opens: uploadScreen,
      shown: !camera,
    },
    {
      name: 'Live camera',
      icon: 'camera',
      description: 'Photos reach the gallery while you shoot. Pair this computer with a code from the wedding in Studio.',
      state: cameraSessionEnded(session) ? 'Session ended' : camera ? 'Paired' : null,
      opens: 'camera',
      shown: !watching,
    },
    {
      name: 'Collect selected RAWs',
      icon: 'raws',
      description:
        'Copies the RAW files behind the client\u2019s picks into one folder, or marks them with stars for Lightroom.',
      state: null,
      opens: 'raws',
      shown: !camera,
    },
    {
      name: 'Sort video',
      icon: 'video',
      description:
        'Sorts raw footage by function, lines the cameras up by sound, and writes a project for Premiere Pro or DaVinci Resolve.',
      state: null,
      opens: 'footage',
      shown: !camera,
    },
    {
      name: 'Apply a look to video',
      icon: 'look',
      description: 'Writes graded copies of clips through a .cube LUT, ready for teasers. The originals are not changed.',
      state: null,
      opens: 'look',
      shown: !camera,
    },
  ];
}

export function HomeScreen({ session, activity, opening, uploadScreen, onOpenStudio, onGo, canShow }: HomeProps) {
  const signedIn = session.logged_in;
  const company = session.company_name ?? '';
  const tools = homeTools(session, uploadScreen).filter((t) => t.shown && (canShow ? canShow(t.opens) : true));
  return (
    <section class="home">
      <h1 class="home-title">{signedIn && company !== '' ? company : 'Tarvix Studio'}</h1>
      <p class="muted lead">
        {signedIn
          ? 'Studio opens in its own window, already signed in. The tools below work with the files on this computer.'
          : 'Sign in once and Studio opens already signed in. The tools below work with the files on this computer.'}
      </p>
      <div class="row">
        {signedIn ? (
          <button type="button" class="btn btn-primary" disabled={opening} onClick={onOpenStudio}>
            {opening ? 'Opening Studio…' : 'Open Studio'}
          </button>
        ) : (
          <>
            <button type="button" class="btn btn-primary" onClick={() => onGo('login')}>
              Sign in
            </button>
            <button type="button" class="btn-link" disabled={opening} onClick={onOpenStudio}>
              Open Studio without signing in here
            </button>
          </>
        )}
      </div>
      {activity !== null && (
        <p class="small muted" role="status">
          {activity.path ? <PathInWords text={activity.text} path={activity.path} /> : activity.text}
        </p>
      )}
      <ul class="tools" aria-label="On this computer">
        {tools.map((t) => (
          <li key={t.name}>
            <button type="button" class="tool" onClick={() => onGo(t.opens)}>
              <span class="tool-icon">
                <Icon name={t.icon} />
              </span>
              <span class="tool-body">
                <strong class="tool-name">{t.name}</strong>
                <span class="tool-description muted">{t.description}</span>
              </span>
              {t.state !== null && <span class="tool-state">{t.state}</span>}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
