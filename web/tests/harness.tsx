// Test harness: a fake of the native bridge at the `window.__TARVIX_IPC__`
// boundary, and small helpers to mount views and drive them like a user.
import type { ComponentChild } from 'preact';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach } from 'vitest';
import type { NativeBridge, Unlisten } from '../src/lib/bridge';
import type { CameraSession, FunctionRow, SessionSnapshot } from '../src/lib/types/account';
import type { JobInfo, UploadStats } from '../src/lib/types/upload';

export interface Call {
  name: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
  settled: boolean;
}

type Responder = (args: Record<string, unknown>) => unknown;

/**
 * Commands either answer at once through a responder (`on`) or wait until the
 * test settles them (`answer` / `fail`), which lets a test hold an answer back
 * and deliver it after something else has happened.
 */
export class FakeBridge implements NativeBridge {
  calls: Call[] = [];
  private responders = new Map<string, Responder>();
  private handlers = new Map<string, Set<(payload: unknown) => void>>();
  listenCalls: string[] = [];
  unlistened: string[] = [];
  /** When set, `listen` waits for this promise before confirming. */
  listenGate: Promise<void> | null = null;
  failListen = false;

  on(name: string, responder: Responder | unknown): this {
    this.responders.set(name, typeof responder === 'function' ? (responder as Responder) : () => responder);
    return this;
  }

  /** A command that answers with the given error text. */
  refuse(name: string, text: string): this {
    this.responders.set(name, () => {
      throw text;
    });
    return this;
  }

  /** From now on the command waits until the test settles it. */
  hold(name: string): this {
    this.responders.delete(name);
    return this;
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: Call = { name, args, resolve, reject, settled: false };
      this.calls.push(call);
      const responder = this.responders.get(name);
      if (responder) {
        call.settled = true;
        try {
          const value = responder(args);
          Promise.resolve(value).then(resolve, reject);
        } catch (e) {
          reject(e);
        }
      }
    });
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    this.listenCalls.push(event);
    if (this.listenGate) await this.listenGate;
    if (this.failListen) throw 'listen failed';
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      this.unlistened.push(event);
      set!.delete(handler);
    };
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  named(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  /** The oldest call of that name still waiting for an answer. */
  waiting(name: string): Call {
    const call = this.calls.find((c) => c.name === name && !c.settled);
    if (!call) throw new Error(`no waiting call of ${name}; calls: ${this.names().join(', ')}`);
    return call;
  }

  answer(name: string, value: unknown): void {
    const call = this.waiting(name);
    call.settled = true;
    call.resolve(value);
  }

  fail(name: string, text: unknown): void {
    const call = this.waiting(name);
    call.settled = true;
    call.reject(text);
  }
}

export function installBridge(): FakeBridge {
  const fake = new FakeBridge();
  window.__TARVIX_IPC__ = fake;
  return fake;
}

export function removeBridge(): void {
  delete window.__TARVIX_IPC__;
}

/**
 * The setup every view test shares: a fresh fake bridge before each test,
 * and after it the mounted view taken down and the bridge removed. Call it
 * once at the top of a test file; the returned object always refers to the
 * current test's bridge.
 */
export function useFakeBridge(): FakeBridge {
  let current: FakeBridge | null = null;
  beforeEach(() => {
    current = installBridge();
  });
  afterEach(() => {
    unmount();
    removeBridge();
    current = null;
  });
  return new Proxy({} as FakeBridge, {
    get(_target, key) {
      if (!current) throw new Error('the fake bridge is used outside a test');
      const value = Reflect.get(current, key, current);
      return typeof value === 'function' ? value.bind(current) : value;
    },
    set(_target, key, value) {
      if (!current) throw new Error('the fake bridge is used outside a test');
      return Reflect.set(current, key, value, current);
    },
  });
}

// ---- rendering ----

let mounted: HTMLElement | null = null;

export async function mount(view: ComponentChild): Promise<HTMLElement> {
  unmount();
  const container = document.createElement('div');
  document.body.appendChild(container);
  mounted = container;
  await act(async () => {
    render(view, container);
  });
  await settle();
  return container;
}

export function unmount(): void {
  if (mounted) {
    const c = mounted;
    mounted = null;
    act(() => {
      render(null, c);
    });
    c.remove();
  }
}

/** Lets pending answers, effects and renders run to rest. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

export async function during(fn: () => void): Promise<void> {
  await act(async () => {
    fn();
  });
  await settle();
}

export function text(root: ParentNode = document.body): string {
  return (root.textContent ?? '').replace(/\s+/g, ' ').trim();
}

/** Text of an element with its child elements' texts set apart by blanks. */
export function parts(el: Element): string {
  return [...el.childNodes]
    .map((n) => (n.nodeType === 1 ? ` ${n.textContent ?? ''} ` : (n.textContent ?? '')))
    .join('')
    .replace(/\s+/g, ' ')
    .trim();
}

export function buttons(root: ParentNode = document.body): HTMLButtonElement[] {
  return [...root.querySelectorAll('button')] as HTMLButtonElement[];
}

export function buttonNames(root: ParentNode = document.body): string[] {
  return buttons(root).map((b) => parts(b));
}

export function button(name: string | RegExp, root: ParentNode = document.body): HTMLButtonElement {
  const found = buttons(root).filter((b) => (typeof name === 'string' ? parts(b) === name : name.test(parts(b))));
  if (found.length !== 1) {
    throw new Error(`expected one button "${name}", found ${found.length}: ${buttonNames(root).join(' | ')}`);
  }
  return found[0];
}

export function hasButton(name: string, root: ParentNode = document.body): boolean {
  return buttons(root).some((b) => parts(b) === name);
}

export async function click(el: HTMLElement): Promise<void> {
  await during(() => el.click());
}

/**
 * The control of the field whose label starts with `label`: an input, or
 * the button of a drop-down (whose `value` is the chosen option's value).
 */
export function field(label: string, root: ParentNode = document.body): HTMLInputElement {
  const holders = [...root.querySelectorAll('label, .field')].filter(
    (l) => text(l.querySelector('.label') ?? l).startsWith(label) && l.querySelector('input, .dropdown-button'),
  );
  // A label inside a field names the same control as the field around it.
  const outer = holders.filter((h) => !holders.some((o) => o !== h && h.contains(o)));
  if (outer.length !== 1) throw new Error(`expected one field "${label}", found ${outer.length}`);
  return outer[0].querySelector('input, .dropdown-button') as HTMLInputElement;
}

/** The options of a drop-down (its button, as `field` gives it): value and text. */
export function dropdownOptions(control: HTMLElement): Array<{ value: string; text: string }> {
  const list = control.closest('.dropdown')?.querySelector('[role="listbox"]');
  if (!list) throw new Error('not a drop-down');
  return [...list.querySelectorAll('[role="option"]')].map((o) => ({
    value: o.getAttribute('data-value') ?? '',
    text: text(o),
  }));
}

export async function type(input: HTMLInputElement, value: string): Promise<void> {
  await during(() => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

/** Picks an option of a drop-down as a user does: opens it and clicks the option. */
export async function choose(control: HTMLElement, value: string): Promise<void> {
  const box = control.closest('.dropdown');
  if (!box) throw new Error('not a drop-down');
  await click(control);
  const option = box.querySelector(`[role="option"][data-value="${CSS.escape(value)}"]`) as HTMLElement | null;
  if (!option) throw new Error(`no option ${value}`);
  await click(option);
}

export async function toggle(box: HTMLInputElement): Promise<void> {
  await during(() => box.click());
}

export async function submit(form: HTMLFormElement): Promise<void> {
  await during(() => {
    form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
}

/** The card, region or group named `label` (its aria-label; of that `role` when given), or null. */
export function labelled(label: string, role = ''): HTMLElement | null {
  return document.querySelector(`${role ? `[role="${role}"]` : ''}[aria-label="${CSS.escape(label)}"]`);
}

/** The same, for a part that must be there. */
export function region(label: string, role = ''): HTMLElement {
  const el = labelled(label, role);
  if (!el) throw new Error(`no ${role || 'part'} labelled ${label}`);
  return el;
}

/**
 * Answers the folder dialogs of `choose_folder`: by the purpose asked for
 * (a table), or one answer after the other in order (a list; null, and a
 * list run out, is a cancelled dialog).
 */
export function answerFolders(bridge: FakeBridge, answers: Record<string, string | null> | Array<string | null>): void {
  bridge.on('choose_folder', (args: Record<string, unknown>) =>
    Array.isArray(answers) ? (answers.shift() ?? null) : (answers[String(args.purpose)] ?? null),
  );
}

/** The paths drawn cut in the middle: each one's whole path (its tooltip) and the last part kept whole. */
export function middlePaths(root: ParentNode = document.body): Array<{ whole: string | null; tail: string }> {
  return [...root.querySelectorAll('.path')].map((p) => {
    if (!p.classList.contains('path-middle')) throw new Error(`not cut in the middle: ${p.outerHTML}`);
    return { whole: p.getAttribute('title'), tail: text(p.querySelector('.path-tail')!) };
  });
}

/** The buttons of the screen's action bar, by their texts. */
export function actionBar(): string[] {
  return [...document.querySelectorAll('.actions-bar button')].map((b) => text(b));
}

export function alerts(root: ParentNode = document.body): string[] {
  return [...root.querySelectorAll('[role="alert"]')].map((e) => text(e));
}

// ---- records ----

export function snapshot(over: Partial<SessionSnapshot> = {}): SessionSnapshot {
  return {
    api_base: 'https://api.example.test',
    logged_in: true,
    user_name: 'Asha Rao',
    company_name: 'Marigold Studio',
    role: 'owner',
    job: null,
    pending: 0,
    engine_running: false,
    camera: null,
    camera_error: null,
    ...over,
  };
}

/** A function of the list: Haldi of wedding w1, nothing else known. */
export function functionRow(over: Partial<FunctionRow> = {}): FunctionRow {
  return {
    wedding_id: 'w1',
    wedding_title: 'Wedding',
    couple_names: '',
    wedding_status: 'active',
    function_id: 'f1',
    function_name: 'Haldi',
    date: null,
    start_time: null,
    venue: null,
    position: 0,
    photo_count: 0,
    ...over,
  };
}

/** An upload job: the folder /photos/haldi for Haldi of Ria & Dev's wedding. */
export function jobInfo(over: Partial<JobInfo> = {}): JobInfo {
  return {
    folder: '/photos/haldi',
    wedding_id: 'w1',
    wedding_title: 'Ria & Dev',
    function_id: 'f1',
    function_name: 'Haldi',
    include_raw: false,
    watch_exports: false,
    ...over,
  };
}

/** The session of a camera paired with Haldi, active, nothing counted yet. */
export function cameraSession(over: Partial<CameraSession> = {}): CameraSession {
  return {
    id: 'c1',
    function_id: 'f1',
    wedding_id: 'w1',
    function_name: 'Haldi',
    wedding_title: 'Ria & Dev',
    label: 'Cam A',
    status: 'active',
    expires_at: null,
    pairing_expires_at: null,
    device_name: 'Wedding laptop',
    last_seen_at: null,
    folder_ready: true,
    queued: 0,
    ready: 0,
    processing: 0,
    failed: 0,
    last_error: null,
    ...over,
  };
}

export function stats(over: Partial<UploadStats> = {}): UploadStats {
  return {
    queued: 0,
    uploading: 0,
    uploaded: 0,
    completed: 0,
    failed: 0,
    total: 0,
    bytes_done: 0,
    bytes_total: 0,
    speed_bps: 0,
    eta_s: null,
    current_file: null,
    paused: false,
    running: false,
    last_error: null,
    not_answering: [],
    ...over,
  };
}
