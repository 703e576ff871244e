import { afterEach, describe, expect, it, vi } from 'vitest';
import { createScope } from '../src/lib/lifecycle';

afterEach(() => {
  vi.useRealTimers();
});

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('scope', () => {
  it('passes answers and failures through while alive', async () => {
    const scope = createScope();
    await expect(scope.guard(Promise.resolve(1))).resolves.toBe(1);
    await expect(scope.guard(Promise.reject('no'))).rejects.toBe('no');
  });

  it('drops answers and failures that arrive after the end', async () => {
    const scope = createScope();
    let answer!: (v: number) => void;
    let refuse!: (e: string) => void;
    const seen: string[] = [];
    scope.guard(new Promise<number>((r) => (answer = r))).then(
      () => seen.push('answer'),
      () => seen.push('failure'),
    );
    scope.guard(new Promise<number>((_r, j) => (refuse = j))).then(
      () => seen.push('answer'),
      () => seen.push('failure'),
    );
    scope.end();
    answer(1);
    refuse('late');
    await tick();
    await tick();
    expect(seen).toEqual([]);
    expect(scope.alive()).toBe(false);
  });

  it('ends held subscriptions at the end, and a late one at once', async () => {
    const scope = createScope();
    const ended: string[] = [];
    scope.hold(Promise.resolve(() => ended.push('early')));
    await tick();
    let confirm!: (stop: () => void) => void;
    scope.hold(new Promise((r) => (confirm = r)));
    scope.hold(Promise.reject('could not subscribe'));
    scope.end();
    expect(ended).toEqual(['early']);
    confirm(() => ended.push('late'));
    await tick();
    expect(ended).toEqual(['early', 'late']);
  });

  it('runs a repeating timer only while alive', () => {
    vi.useFakeTimers();
    const scope = createScope();
    const fn = vi.fn();
    scope.every(3000, fn);
    vi.advanceTimersByTime(2999);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(3000);
    expect(fn).toHaveBeenCalledTimes(2);
    scope.end();
    vi.advanceTimersByTime(30000);
    expect(fn).toHaveBeenCalledTimes(2);
  });
});
