import { describe, expect, it } from 'vitest';
import { invoke, listen } from '../src/lib/bridge';
import {
  errorText,
  nativeCommands,
  onBackupProgress,
  onFilesEnqueued,
  onFootageProgress,
  onLookProgress,
  onUploadProgress,
} from '../src/lib/commands';
import { removeBridge, useFakeBridge } from './harness';

const bridge = useFakeBridge();

// Which command each member calls, and with which keys, is checked against
// the native table by the contract check (tests/contract). Here: what the
// wrappers themselves decide, the keys a caller leaves out.
describe('nativeCommands', () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['chooseFolder', () => nativeCommands.chooseFolder(), 'choose_folder', {}],
    ['chooseFolder with purpose', () => nativeCommands.chooseFolder('raw_source'), 'choose_folder', { purpose: 'raw_source' }],
    ['footageTools', () => nativeCommands.footageTools(), 'footage_tools', { folder: null }],
    ['footageTools without a folder', () => nativeCommands.footageTools(null), 'footage_tools', { folder: null }],
    ['footageTools with folder', () => nativeCommands.footageTools('/bin'), 'footage_tools', { folder: '/bin' }],
    ['previewFolder', () => nativeCommands.previewFolder('/p'), 'preview_folder', { folder: '/p', includeRaw: false }],
    ['previewFolder with RAW', () => nativeCommands.previewFolder('/p', true), 'preview_folder', { folder: '/p', includeRaw: true }],
  ])('%s calls its command with exactly its keys', async (_member, call, command, args) => {
    bridge.on(command, 'answer');
    await expect(call()).resolves.toBe('answer');
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].name).toBe(command);
    expect(bridge.calls[0].args).toStrictEqual(args);
  });

  it('has the 46 members the page calls, each its own command, and never `me`', () => {
    const members = Object.entries(nativeCommands) as Array<[string, (...a: unknown[]) => Promise<unknown>]>;
    expect(members).toHaveLength(46);
    // Unanswered: only the calls they make matter here.
    for (const [, call] of members) void call('x', 'y', ['z'], {});
    const called = bridge.calls.map((c) => c.name);
    expect(called).toHaveLength(46);
    expect(new Set(called).size).toBe(46);
    expect(called).not.toContain('me');
  });

  it('rejects with the command error text unchanged', async () => {
    bridge.refuse('session', 'network error: connection refused: os error 111');
    await expect(nativeCommands.session()).rejects.toBe('network error: connection refused: os error 111');
  });
});

describe('bridge', () => {
  it('fails each call with a text when the shell has not injected it', async () => {
    removeBridge();
    await expect(invoke('session')).rejects.toBe('the native bridge is not available');
    await expect(listen('upload-progress', () => {})).rejects.toBe('the native bridge is not available');
  });

  it('turns a bridge that throws into a rejection', async () => {
    window.__TARVIX_IPC__ = {
      invoke: () => {
        throw new Error('boom');
      },
      listen: () => {
        throw new Error('bust');
      },
    };
    await expect(invoke('x')).rejects.toThrow('boom');
    await expect(listen('x', () => {})).rejects.toThrow('bust');
  });

  it.each([
    ['onUploadProgress', onUploadProgress, 'upload-progress'],
    ['onFilesEnqueued', onFilesEnqueued, 'files-enqueued'],
    ['onBackupProgress', onBackupProgress, 'backup-progress'],
    ['onFootageProgress', onFootageProgress, 'footage-progress'],
    ['onLookProgress', onLookProgress, 'look-progress'],
  ] as const)('%s hands payloads of %s to its handler until ended', async (_name, subscribe, event) => {
    const seen: unknown[] = [];
    const stop = await (subscribe as (h: (p: unknown) => void) => Promise<() => void>)((p) => seen.push(p));
    bridge.emit(event, { n: 1 });
    bridge.emit('other-event', { n: 2 });
    stop();
    bridge.emit(event, { n: 3 });
    expect(seen).toEqual([{ n: 1 }]);
  });
});

describe('errorText', () => {
  it.each([
    ['a text', 'Sign in before starting an upload.', 'Sign in before starting an upload.'],
    ['an error object', new Error('task failed: panicked'), 'task failed: panicked'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['a plain object', { message: 'x' }, '[object Object]'],
  ])('%s', (_name, reason, expected) => {
    expect(errorText(reason)).toBe(expected);
  });
});
