import './Settings.css';
import { useState } from 'preact/hooks';
import { nativeCommands } from '../lib/commands';
import { useAction, useScope } from '../lib/lifecycle';
import type { SessionSnapshot } from '../lib/types/account';
import { ErrorBox, useConfirm } from '../ui';
import { APP_VERSION, EXAMPLE_API_ADDRESS } from '../version';

interface SettingsProps {
  session: SessionSnapshot;
  onChanged: (snapshot: SessionSnapshot) => void;
  onBack: () => void;
}

export const SIGN_OUT_QUESTION =
  'There are uploads still pending. Sign out and clear this computer\u2019s queue? Source photos and uploaded photos are kept.';

export function SettingsScreen({ session, onChanged, onBack }: SettingsProps) {
  const scope = useScope();
  const ask = useConfirm();
  const { busy, error, failures, run } = useAction(scope);
  // Starts from the origin of this visit; later snapshots never overwrite what is typed.
  const [address, setAddress] = useState(session.api_base);
  const [saved, setSaved] = useState(false);

  const unchanged = address.trim() === session.api_base;

  const save = (e: Event) => {
    e.preventDefault();
    if (busy || unchanged) return;
    setSaved(false);
    void run(async () => {
      const next = await scope.guard(nativeCommands.setApiBase(address));
      onChanged(next);
      // The field shows what was stored (without a trailing "/", say), so
      // that "Save" and "Saved" agree.
      setAddress(next.api_base);
      setSaved(true);
    });
  };

  const signOut = async () => {
    if (busy) return;
    if (session.pending > 0) {
      const yes = await scope.guard(ask(SIGN_OUT_QUESTION));
      if (!yes) return;
    }
    await run(async () => {
      onChanged(await scope.guard(nativeCommands.signOut()));
    });
  };

  return (
    <section class="settings">
      <div class="header-row">
        <h1>Settings</h1>
        <button type="button" class="btn" onClick={onBack}>
          Back
        </button>
      </div>

      <form class="card form" onSubmit={save}>
        <label class="field">
          <span class="label">API URL</span>
          <input
            type="url"
            name="api"
            required
            spellcheck={false}
            autoComplete="off"
            placeholder={EXAMPLE_API_ADDRESS}
            value={address}
            onInput={(e) => {
              setAddress(e.currentTarget.value);
              setSaved(false);
            }}
          />
        </label>
        <div class="row">
          <button type="submit" class="btn btn-primary" disabled={busy || unchanged}>
            Save
          </button>
          {saved && <span class="small ok">Saved</span>}
        </div>
        <p class="small muted">
          Use HTTPS for your API server. End the current job and sign out before changing it. Loopback HTTP is allowed
          for local development.
        </p>
      </form>

      {session.logged_in && (
        <div class="card account">
          <div>
            <div class="account-name">{session.user_name || 'Signed in'}</div>
            <div class="small muted">
              {session.company_name ?? ''}
              {session.role ? ` · ${session.role}` : ''}
            </div>
          </div>
          <button type="button" class="btn btn-danger" disabled={busy} onClick={() => void signOut()}>
            Sign out
          </button>
        </div>
      )}

      {error !== null && <ErrorBox reveal={failures}>{error}</ErrorBox>}

      <p class="small muted footer">Tarvix Studio for desktop {APP_VERSION}</p>
    </section>
  );
}
