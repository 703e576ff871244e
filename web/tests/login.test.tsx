import { describe, expect, it, vi } from 'vitest';
import { LoginScreen } from '../src/screens/Login';
import {
  alerts,
  button,
  click,
  field,
  hasButton,
  mount,
  parts,
  settle,
  snapshot,
  text,
  type,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();

async function open(apiBase = 'https://api.example.test') {
  const onLoggedIn = vi.fn();
  const onOpenSettings = vi.fn();
  await mount(<LoginScreen apiBase={apiBase} onLoggedIn={onLoggedIn} onOpenSettings={onOpenSettings} />);
  return { onLoggedIn, onOpenSettings };
}

async function toCodeStep(typed = '+91 98765 43210', written = '+919876543210') {
  bridge.on('login_request', { phone: written, expires_in_seconds: 300 });
  await type(field('WhatsApp number'), typed);
  await click(button('Send code'));
}

describe('sign-in: phone step', () => {
  it('starts with "+91", which is too short to send', async () => {
    await open();
    expect(field('WhatsApp number').value).toBe('+91');
    expect(document.activeElement).toBe(field('WhatsApp number'));
    expect(button('Send code').disabled).toBe(true);
  });

  it.each([
    ['+91 98', false],
    ['   +91  ', true],
    ['+91 9', true],
    ['987654', false],
  ])('typing %j enables sending: %s disabled', async (typed, disabled) => {
    await open();
    await type(field('WhatsApp number'), typed);
    expect(button('Send code').disabled).toBe(disabled);
  });

  it('sends the number as typed, then shows the number the service wrote back', async () => {
    await open();
    await type(field('WhatsApp number'), ' +91 98765 43210');
    await click(button('Send code'));
    expect(bridge.waiting('login_request').args).toStrictEqual({ phone: ' +91 98765 43210' });
    expect(document.querySelector('button[type="submit"] .spinner')).not.toBeNull();
    expect((document.querySelector('button[type="submit"]') as HTMLButtonElement).disabled).toBe(true);
    bridge.answer('login_request', { phone: '+919876543210', expires_in_seconds: 300 });
    await settle();
    expect(text(document.querySelector('form p')!)).toBe('Code sent to +919876543210. Change');
    expect(field('6-digit code').placeholder).toBe('123456');
    expect(document.activeElement).toBe(field('6-digit code'));
  });

  it('shows a refusal unchanged and stays on the phone step', async () => {
    await open();
    bridge.refuse('login_request', '429 Too Many Requests: slow down');
    await type(field('WhatsApp number'), '+91 98765 43210');
    await click(button('Send code'));
    expect(alerts()).toEqual(['429 Too Many Requests: slow down']);
    expect(field('WhatsApp number').value).toBe('+91 98765 43210');
    expect(button('Send code').disabled).toBe(false);
  });
});

describe('sign-in: code step', () => {
  it.each([
    ['12 34-56', '123456', false],
    ['12a3', '123', true],
    ['1234567', '123456', false],
  ])('typing %j leaves %j (Verify disabled: %s)', async (typed, kept, disabled) => {
    await open();
    await toCodeStep();
    await type(field('6-digit code'), typed);
    expect(field('6-digit code').value).toBe(kept);
    expect(button('Verify').disabled).toBe(disabled);
  });

  it('pasting "12 34-56" keeps all six digits', async () => {
    await open();
    await toCodeStep();
    const input = field('6-digit code');
    const paste = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(paste, 'clipboardData', { value: { getData: () => '12 34-56' } });
    input.dispatchEvent(paste);
    await settle();
    expect(field('6-digit code').value).toBe('123456');
    expect(button('Verify').disabled).toBe(false);
  });

  it('verifies with the written-back number, then hands on the session', async () => {
    const { onLoggedIn } = await open();
    await toCodeStep();
    bridge.on('login_verify', { logged_in: true, companies: [] }).on('session', snapshot());
    await type(field('6-digit code'), '654321');
    await click(button('Verify'));
    expect(bridge.named('login_verify')[0].args).toStrictEqual({ phone: '+919876543210', code: '654321' });
    expect(onLoggedIn).toHaveBeenCalledWith(snapshot());
  });

  it('a failed verify keeps the step and the code; "Change" returns to the phone with the digits kept', async () => {
    const { onLoggedIn } = await open();
    await toCodeStep();
    bridge.refuse('login_verify', '401 Unauthorized: invalid or expired code');
    await type(field('6-digit code'), '111111');
    await click(button('Verify'));
    expect(alerts()).toEqual(['401 Unauthorized: invalid or expired code']);
    expect(onLoggedIn).not.toHaveBeenCalled();
    await click(button('Change', document.querySelector('form')!));
    expect(field('WhatsApp number').value).toBe('+919876543210');
    // A second request sends the written-back number.
    await click(button('Send code'));
    expect(bridge.named('login_request')[1].args).toStrictEqual({ phone: '+919876543210' });
    expect(field('6-digit code').value).toBe('111111');
    // The error box was cleared when the second request started.
    expect(alerts()).toEqual([]);
  });

  it('a failed session after a good code shows its error and stays', async () => {
    const { onLoggedIn } = await open();
    await toCodeStep();
    bridge.on('login_verify', { logged_in: true, companies: [] }).refuse('session', 'task failed: cancelled');
    await type(field('6-digit code'), '123456');
    await click(button('Verify'));
    expect(alerts()).toEqual(['task failed: cancelled']);
    expect(onLoggedIn).not.toHaveBeenCalled();
    expect(hasButton('Verify')).toBe(true);
  });
});

describe('sign-in: company step', () => {
  const companies = [
    { company_id: 'c1', company_name: 'Marigold Studio', role: 'owner' },
    { company_id: 'c2', company_name: 'Lotus Films', role: 'crew' },
  ];

  async function toCompanies(list = companies) {
    const handlers = await open();
    await toCodeStep();
    bridge.on('login_verify', { logged_in: false, companies: list });
    await type(field('6-digit code'), '123456');
    await click(button('Verify'));
    return handlers;
  }

  it('lists the companies in order; a failed choice keeps the list and can be tried again', async () => {
    const { onLoggedIn } = await toCompanies();
    expect(text(document.querySelector('h2')!)).toBe('Which company?');
    // The step's heading takes the focus, so keyboard users start at the question.
    expect(document.activeElement).toBe(document.querySelector('h2'));
    const choices = [...document.querySelectorAll('button.company')].map((b) => parts(b));
    expect(choices).toEqual(['Marigold Studio owner', 'Lotus Films crew']);
    await click(button('Lotus Films crew'));
    expect(bridge.waiting('select_company').args).toStrictEqual({ companyId: 'c2' });
    expect(button('Marigold Studio owner').disabled).toBe(true);
    bridge.fail('select_company', 'no pending company selection; sign in again');
    await settle();
    expect(alerts()).toEqual(['no pending company selection; sign in again']);
    expect(button('Lotus Films crew').disabled).toBe(false);
    bridge.on('select_company', snapshot({ company_name: 'Lotus Films' }));
    await click(button('Lotus Films crew'));
    expect(onLoggedIn).toHaveBeenCalledWith(snapshot({ company_name: 'Lotus Films' }));
  });

  it('an empty list shows the question with no buttons but the server link', async () => {
    await toCompanies([]);
    expect(text(document.querySelector('h2')!)).toBe('Which company?');
    expect(document.querySelectorAll('button.company')).toHaveLength(0);
    expect(hasButton('Change')).toBe(true);
  });
});

describe('sign-in: server line', () => {
  it('shows the API origin and opens settings', async () => {
    const { onOpenSettings } = await open('http://127.0.0.1:8123');
    expect(text(document.querySelector('.server-line')!)).toBe('Server: http://127.0.0.1:8123 Change');
    await click(button('Change'));
    expect(onOpenSettings).toHaveBeenCalledOnce();
  });

  it('renders a hostile origin as text', async () => {
    await open('<img src=x onerror=alert(1)>');
    expect(document.querySelector('img')).toBeNull();
    expect(text(document.querySelector('.server-line')!)).toContain('<img src=x onerror=alert(1)>');
  });
});
