// The one way the page reaches the native side. The shell injects
// `window.__TARVIX_IPC__` before any page script runs; it is looked up on
// every call so that a page without it fails each call with a plain text
// rather than at load time.

export type Unlisten = () => void;

export interface NativeBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TARVIX_IPC__?: NativeBridge;
  }
}

const MISSING = 'the native bridge is not available';

function bridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TARVIX_IPC__;
}

/** Drops members whose value is absent, so the native side never sees `undefined`. */
function present(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING);
  try {
    return Promise.resolve(b.invoke(name, present(args))) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING);
  try {
    return Promise.resolve(b.listen(event, (payload) => handler(payload as T)));
  } catch (e) {
    return Promise.reject(e);
  }
}
