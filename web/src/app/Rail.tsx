import logoUrl from '../assets/tarvix-logo.svg';
import logoLightUrl from '../assets/tarvix-logo-light.svg';
import { Icon, type IconName } from '../icons';
import type { ActivityLine } from '../lib/activity';
import { cameraMode, uploadTarget, watchingExports } from '../lib/snapshot';
import type { SessionSnapshot } from '../lib/types/account';
import type { Screen } from '../lib/types/screen';
import { useEffect, useState } from 'preact/hooks';
import { PathInWords, ProgressBar } from '../ui';

/** Below this width the rail is a top bar of icons (the stylesheet's narrow layout). */
export const NARROW_QUERY = '(max-width: 719px)';

/** Whether the window is narrow enough for the top bar; follows resizing. */
function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => typeof matchMedia === 'function' && matchMedia(NARROW_QUERY).matches);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    const query = matchMedia(NARROW_QUERY);
    const follow = () => setNarrow(query.matches);
    follow();
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);
  return narrow;
}

interface RailProps {
  snapshot: SessionSnapshot | null;
  screen: Screen;
  activity: ActivityLine | null;
  opening: boolean;
  onGo: (screen: Screen) => void;
  onOpenStudio: () => void;
  canShow: (screen: Screen) => boolean;
}

function Entry({
  icon,
  label,
  current,
  onClick,
  hint,
  disabled,
  tooltip,
}: {
  icon: IconName;
  label: string;
  current?: boolean;
  onClick: () => void;
  hint?: string;
  disabled?: boolean;
  /** Whether the label shows only as a tooltip (the top bar's icons). */
  tooltip?: boolean;
}) {
  return (
    <button
      type="button"
      class={`rail-entry${current ? ' is-current' : ''}`}
      aria-current={current ? 'page' : undefined}
      title={tooltip ? label : undefined}
      onClick={onClick}
      disabled={disabled}
    >
      <Icon name={icon} />
      <span class="rail-label">{label}</span>
      {hint && <span class="rail-hint">{hint}</span>}
    </button>
  );
}

export function Rail({ snapshot, screen, activity, opening, onGo, onOpenStudio, canShow }: RailProps) {
  const narrow = useNarrow();
  if (!snapshot) {
    return <nav class="rail" aria-label="Tarvix Studio" />;
  }
  const camera = cameraMode(snapshot);
  const watching = watchingExports(snapshot);
  const tool = (s: Screen, icon: IconName, label: string) =>
    !camera &&
    canShow(s) && <Entry icon={icon} label={label} current={screen === s} onClick={() => onGo(s)} tooltip={narrow} />;
  const company = snapshot.company_name ?? '';
  const user = snapshot.user_name ?? '';

  return (
    <nav class="rail" aria-label="Tarvix Studio">
      <div class="wordmark">
        <img class="logo-on-light" src={logoUrl} alt="Tarvix" width={112} height={34} />
        <img class="logo-on-dark" src={logoLightUrl} alt="" width={112} height={34} />
      </div>
      <Entry icon="home" label="Home" current={screen === 'home'} onClick={() => onGo('home')} tooltip={narrow} />
      <Entry
        icon="studio"
        label="Studio"
        hint={opening ? 'opening…' : 'opens a window'}
        onClick={onOpenStudio}
        disabled={opening}
        tooltip={narrow}
      />
      <div class="rail-separator" role="separator" />
      {tool('backup', 'backup', 'Back up a card')}
      {!camera && (
        <Entry
          icon="upload"
          label="Upload photos"
          current={screen === 'login' || screen === 'pick' || screen === 'progress'}
          onClick={() => onGo(uploadTarget(snapshot))}
          tooltip={narrow}
        />
      )}
      {!watching && (
        <Entry
          icon="camera"
          label="Live camera"
          current={screen === 'camera'}
          onClick={() => onGo('camera')}
          tooltip={narrow}
        />
      )}
      {tool('raws', 'raws', 'Collect RAWs')}
      {tool('footage', 'video', 'Sort video')}
      {tool('look', 'look', 'Video look')}
      <div class="rail-spacer" />
      {activity && <Activity line={activity} onGo={onGo} canShow={canShow} tooltip={narrow} />}
      <Entry
        icon="settings"
        label="Settings"
        current={screen === 'settings'}
        onClick={() => onGo('settings')}
        tooltip={narrow}
      />
      {snapshot.logged_in && (
        <div class="rail-account">
          <strong>{company}</strong>
          <span>{user}</span>
        </div>
      )}
    </nav>
  );
}

function Activity({
  line,
  onGo,
  canShow,
  tooltip,
}: {
  line: ActivityLine;
  onGo: (screen: Screen) => void;
  canShow: (screen: Screen) => boolean;
  /** Whether the text may be cut short (the top bar's one line): then it is also the tooltip. */
  tooltip: boolean;
}) {
  const title = tooltip ? line.text : undefined;
  const cls = `activity${line.path ? ' names-path' : ''}`;
  const body = (
    <>
      <span class="activity-text" role="status">
        {line.path ? <PathInWords text={line.text} path={line.path} /> : line.text}
      </span>
      {line.percent !== null && <ProgressBar percent={line.percent} thin label={line.text} />}
    </>
  );
  if (!canShow(line.screen))
    return (
      <div class={cls} title={title}>
        {body}
      </div>
    );
  return (
    <button type="button" class={cls} title={title} onClick={() => onGo(line.screen)}>
      {body}
    </button>
  );
}
