import { describe, expect, it, vi } from 'vitest';
import { SettingsScreen, SIGN_OUT_QUESTION } from '../src/screens/Settings';
import type { SessionSnapshot } from '../src/lib/types/account';
import { ConfirmHost } from '../src/ui';
import { alerts, button, click, field, hasButton, mount, settle, snapshot, text, type, useFakeBridge } from './harness';

const bridge = useFakeBridge();

async function open(session: SessionSnapshot = snapshot()) {
  const onChanged = vi.fn();
  const onBack = vi.fn();
  await mount(
    <ConfirmHost>
      <SettingsScreen session={session} onChanged={onChanged} onBack={onBack} />
    </ConfirmHost>,
  );
  return { onChanged, onBack };
}

function question(): string | null {
  const dialog = document.querySelector('[role="alertdialog"]');
  return dialog ? text(dialog.querySelector('p')!) : null;
}

describe('settings: address', () => {
  it.each([
    ['https://api.example.test', true],
    ['https://api.example.test ', true],
    ['https://api.example.test/', false],
    ['https://other.example.test', false],
  ])('typing %j: Save disabled %s', async (typed, disabled) => {
    await open();
    await type(field('API URL'), typed);
    expect(button('Save').disabled).toBe(disabled);
  });

  it('sends the text as typed, hands on the snapshot, then says "Saved"', async () => {
    const { onChanged } = await open();
    await type(field('API URL'), 'http://127.0.0.1:9000/');
    await click(button('Save'));
    expect(bridge.waiting('set_api_base').args).toStrictEqual({ url: 'http://127.0.0.1:9000/' });
    expect(button('Save').disabled).toBe(true);
    expect(button('Sign out').disabled).toBe(true);
    expect(button('Back').disabled).toBe(false);
    const next = snapshot({ api_base: 'http://127.0.0.1:9000' });
    bridge.answer('set_api_base', next);
    await settle();
    expect(onChanged).toHaveBeenCalledWith(next);
    expect(text(document.querySelector('form .row')!)).toContain('Saved');
    // The field shows what was stored, so "Saved" never stands beside an enabled "Save".
    expect(field('API URL').value).toBe('http://127.0.0.1:9000');
    await type(field('API URL'), 'https://other.example.test');
    expect(text(document.querySelector('form .row')!)).not.toContain('Saved');
  });

  it('shows a refusal unchanged and keeps the refused text', async () => {
    await open();
    bridge.refuse('set_api_base', 'End the current job and sign out before changing the API server.');
    await type(field('API URL'), 'https://new.example.test');
    await click(button('Save'));
    expect(alerts()).toEqual(['End the current job and sign out before changing the API server.']);
    expect(field('API URL').value).toBe('https://new.example.test');
    expect(text(document.querySelector('form .row')!)).not.toContain('Saved');
  });

  it('is a required URL field, so the engine refuses what is not an address', async () => {
    await open();
    const input = field('API URL');
    expect(input.type).toBe('url');
    expect(input.required).toBe(true);
  });
});

describe('settings: account', () => {
  it('shows the user, company and role; "Signed in" when there is no name', async () => {
    await open(snapshot({ user_name: null, role: 'crew' }));
    expect(text(document.querySelector('.account-name')!)).toBe('Signed in');
    expect(text(document.querySelector('.account .small')!)).toBe('Marigold Studio · crew');
  });

  it('leaves the role out when there is none', async () => {
    await open(snapshot({ role: null }));
    expect(text(document.querySelector('.account-name')!)).toBe('Asha Rao');
    expect(text(document.querySelector('.account .small')!)).toBe('Marigold Studio');
  });

  it('has no account card when signed out', async () => {
    await open(snapshot({ logged_in: false }));
    expect(hasButton('Sign out')).toBe(false);
  });

  it('signs out at once with nothing pending', async () => {
    const { onChanged } = await open();
    bridge.on('sign_out', snapshot({ logged_in: false }));
    await click(button('Sign out'));
    expect(question()).toBeNull();
    expect(onChanged).toHaveBeenCalledWith(snapshot({ logged_in: false }));
  });

  it('asks first with pending uploads; no sends nothing', async () => {
    const { onChanged } = await open(snapshot({ pending: 3 }));
    bridge.on('sign_out', snapshot({ logged_in: false }));
    await click(button('Sign out'));
    expect(question()).toBe(SIGN_OUT_QUESTION);
    await click(button('No'));
    expect(question()).toBeNull();
    expect(bridge.named('sign_out')).toHaveLength(0);
    expect(onChanged).not.toHaveBeenCalled();
    await click(button('Sign out'));
    await click(button('Yes'));
    expect(bridge.named('sign_out')).toHaveLength(1);
    expect(onChanged).toHaveBeenCalledOnce();
  });

  it('shows a failed sign-out in the error box', async () => {
    await open();
    bridge.refuse('sign_out', 'save settings: disk full (os error 28)');
    await click(button('Sign out'));
    expect(alerts()).toEqual(['save settings: disk full (os error 28)']);
    expect(button('Sign out').disabled).toBe(false);
  });

  it('Back calls onBack; the footer names the version', async () => {
    const { onBack } = await open();
    await click(button('Back'));
    expect(onBack).toHaveBeenCalledOnce();
    expect(text(document.querySelector('.footer')!)).toBe('Tarvix Studio for desktop 0.3.0');
  });

  it('Escape answers the question no', async () => {
    await open(snapshot({ pending: 1 }));
    await click(button('Sign out'));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await settle();
    expect(question()).toBeNull();
    expect(bridge.named('sign_out')).toHaveLength(0);
  });
});
