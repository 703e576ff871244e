import './Login.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { nativeCommands } from '../lib/commands';
import { useAction, useScope } from '../lib/lifecycle';
import type { CompanyChoice, SessionSnapshot } from '../lib/types/account';
import { ErrorBox, PathText, Spinner } from '../ui';

interface LoginProps {
  apiBase: string;
  onOpenSettings: () => void;
  onLoggedIn: (snapshot: SessionSnapshot) => void;
}

/**
 * Focuses the field when it appears. The `autofocus` attribute is honoured
 * only once per document, so a field shown by a later step needs this.
 */
function useFocusOnShow<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => {
    ref.current?.focus();
  }, []);
  return ref;
}

/** The heading of the company step, which takes the focus when the step shows. */
function CompanyHeading() {
  const ref = useFocusOnShow<HTMLHeadingElement>();
  return (
    <h2 ref={ref} tabIndex={-1}>
      Which company?
    </h2>
  );
}

function PhoneInput(props: { value: string; onValue: (v: string) => void }) {
  const ref = useFocusOnShow<HTMLInputElement>();
  return (
    <input
      ref={ref}
      type="tel"
      class="input-phone"
      name="phone"
      autoComplete="tel"
      required
      placeholder="+91 98765 43210"
      value={props.value}
      onInput={(e) => props.onValue(e.currentTarget.value)}
    />
  );
}

function CodeInput(props: { value: string; onValue: (v: string) => void }) {
  const ref = useFocusOnShow<HTMLInputElement>();
  return (
    <input
      ref={ref}
      type="text"
      class="input-code"
      name="code"
      inputMode="numeric"
      pattern="[0-9]{6}"
      maxLength={6}
      autoComplete="one-time-code"
      required
      placeholder="123456"
      value={props.value}
      onInput={(e) => {
        const digits = onlyDigits(e.currentTarget.value);
        e.currentTarget.value = digits;
        props.onValue(digits);
      }}
      onPaste={(e) => {
        // The field's length limit would cut "12 34-56" before its
        // separators are dropped, so a paste is cleaned first.
        const pasted = e.clipboardData?.getData('text') ?? '';
        const field = e.currentTarget;
        e.preventDefault();
        const start = field.selectionStart ?? field.value.length;
        const end = field.selectionEnd ?? field.value.length;
        const digits = onlyDigits(field.value.slice(0, start) + pasted + field.value.slice(end));
        field.value = digits;
        props.onValue(digits);
      }}
    />
  );
}

function onlyDigits(text: string): string {
  return text.replace(/[^0-9]/g, '').slice(0, 6);
}

type Step = { kind: 'phone' } | { kind: 'code'; phone: string } | { kind: 'company'; companies: CompanyChoice[] };

export function LoginScreen({ apiBase, onOpenSettings, onLoggedIn }: LoginProps) {
  const scope = useScope();
  const { busy, error, failures, run } = useAction(scope);
  const [step, setStep] = useState<Step>({ kind: 'phone' });
  const [phone, setPhone] = useState('+91');
  const [code, setCode] = useState('');

  const sendCode = (e: Event) => {
    e.preventDefault();
    if (busy || phone.trim().length < 6) return;
    void run(async () => {
      const out = await scope.guard(nativeCommands.loginRequest(phone));
      setPhone(out.phone);
      setStep({ kind: 'code', phone: out.phone });
    });
  };

  const verify = (e: Event) => {
    e.preventDefault();
    if (step.kind !== 'code' || busy || code.length !== 6) return;
    const number = step.phone;
    void run(async () => {
      const outcome = await scope.guard(nativeCommands.loginVerify(number, code));
      if (outcome.logged_in) {
        onLoggedIn(await scope.guard(nativeCommands.session()));
      } else {
        setStep({ kind: 'company', companies: outcome.companies });
      }
    });
  };

  const choose = (company: CompanyChoice) => {
    if (busy) return;
    void run(async () => {
      onLoggedIn(await scope.guard(nativeCommands.selectCompany(company.company_id)));
    });
  };

  return (
    <section class="login">
      <h1>Sign in</h1>
      <p class="muted">
        We send a 6-digit code to your WhatsApp number. If your studio signs in with Google or email, open Studio from
        Home without signing in here.
      </p>

      {step.kind === 'phone' && (
        <form class="card form" onSubmit={sendCode}>
          <label class="field">
            <span class="label">WhatsApp number</span>
            <PhoneInput value={phone} onValue={setPhone} />
          </label>
          <div class="row">
            <button type="submit" class="btn btn-primary" disabled={busy || phone.trim().length < 6}>
              {busy ? <Spinner label="Sending" /> : 'Send code'}
            </button>
          </div>
        </form>
      )}

      {step.kind === 'code' && (
        <form class="card form" onSubmit={verify}>
          <p class="small muted">
            Code sent to <strong>{step.phone}</strong>.{' '}
            <button type="button" class="btn-link" onClick={() => setStep({ kind: 'phone' })}>
              Change
            </button>
          </p>
          <label class="field">
            <span class="label">6-digit code</span>
            <CodeInput value={code} onValue={setCode} />
          </label>
          <div class="row">
            <button type="submit" class="btn btn-primary" disabled={busy || code.length !== 6}>
              {busy ? <Spinner label="Verifying" /> : 'Verify'}
            </button>
          </div>
        </form>
      )}

      {step.kind === 'company' && (
        <div class="card">
          <CompanyHeading />
          <div class="companies">
            {step.companies.map((c) => (
              <button
                type="button"
                class="company"
                key={c.company_id}
                disabled={busy}
                onClick={() => choose(c)}
              >
                <span class="company-name">{c.company_name}</span>
                <span class="muted">{c.role}</span>
              </button>
            ))}
          </div>
        </div>
      )}

      {error !== null && <ErrorBox reveal={failures}>{error}</ErrorBox>}

      <p class="small muted server-line">
        Server: <PathText path={apiBase} />{' '}
        <button type="button" class="btn-link" onClick={onOpenSettings}>
          Change
        </button>
      </p>
    </section>
  );
}
