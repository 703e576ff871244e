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
import type { Review } from '../src/lib/types/raws';

const bridge = useFakeBridge();

const review: Review = { source: '/raw', destination: '/picked', entries: [] };
const footageArgs = { folder: '/f', destination: '/d', title: 'T', days: [] };
const lookArgs = { folder: '/f', destination: '/d', cube: '/c.cube', strength: 80 };
const uploadArgs = {
  folder: '/p',
  wedding_id: 'w',
  wedding_title: 'W',
  function_id: 'f',
  function_name: 'F',
  include_raw: false,
};
const backupArgs = { source: '/card', drives: ['/a', '/b'], name: 'Card 1' };

// member, call, command, exact argument object
const table: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
  ['cameraPair', () => nativeCommands.cameraPair('CODE', 'Laptop'), 'camera_pair', { code: 'CODE', deviceName: 'Laptop' }],
  ['cameraStart', () => nativeCommands.cameraStart('/t'), 'camera_start', { folder: '/t' }],
  ['cameraDisconnect', () => nativeCommands.cameraDisconnect(), 'camera_disconnect', {}],
  ['session', () => nativeCommands.session(), 'session', {}],
  ['setApiBase', () => nativeCommands.setApiBase('https://x '), 'set_api_base', { url: 'https://x ' }],
  ['signOut', () => nativeCommands.signOut(), 'sign_out', {}],
  ['loginRequest', () => nativeCommands.loginRequest(' +91 1'), 'login_request', { phone: ' +91 1' }],
  ['loginVerify', () => nativeCommands.loginVerify('+911', '123456'), 'login_verify', { phone: '+911', code: '123456' }],
  ['selectCompany', () => nativeCommands.selectCompany('c1'), 'select_company', { companyId: 'c1' }],
  ['listFunctions', () => nativeCommands.listFunctions(), 'list_functions', {}],
  ['chooseFolder', () => nativeCommands.chooseFolder(), 'choose_folder', {}],
  ['chooseFolder with purpose', () => nativeCommands.chooseFolder('raw_source'), 'choose_folder', { purpose: 'raw_source' }],
  ['footageTools', () => nativeCommands.footageTools(), 'footage_tools', { folder: null }],
  ['footageTools without a folder', () => nativeCommands.footageTools(null), 'footage_tools', { folder: null }],
  ['footageTools with folder', () => nativeCommands.footageTools('/bin'), 'footage_tools', { folder: '/bin' }],
  ['footagePreview', () => nativeCommands.footagePreview('/v'), 'footage_preview', { folder: '/v' }],
  ['footageStart', () => nativeCommands.footageStart(footageArgs), 'footage_start', { args: footageArgs }],
  ['footageStatus', () => nativeCommands.footageStatus(), 'footage_status', {}],
  ['footageStop', () => nativeCommands.footageStop(), 'footage_stop', {}],
  ['footageClear', () => nativeCommands.footageClear(), 'footage_clear', {}],
  ['footageReveal', () => nativeCommands.footageReveal(), 'footage_reveal', {}],
  ['openStudio', () => nativeCommands.openStudio(), 'open_studio', {}],
  ['lookChoose', () => nativeCommands.lookChoose(), 'look_choose', {}],
  ['lookPreview', () => nativeCommands.lookPreview('/v'), 'look_preview', { folder: '/v' }],
  ['lookStills', () => nativeCommands.lookStills(lookArgs), 'look_stills', { args: lookArgs }],
  ['lookStart', () => nativeCommands.lookStart(lookArgs), 'look_start', { args: lookArgs }],
  ['lookStatus', () => nativeCommands.lookStatus(), 'look_status', {}],
  ['lookStop', () => nativeCommands.lookStop(), 'look_stop', {}],
  ['lookClear', () => nativeCommands.lookClear(), 'look_clear', {}],
  ['lookReveal', () => nativeCommands.lookReveal(), 'look_reveal', {}],
  ['backupPreview', () => nativeCommands.backupPreview('/card'), 'backup_preview', { source: '/card' }],
  ['backupStart', () => nativeCommands.backupStart(backupArgs), 'backup_start', { args: backupArgs }],
  ['backupStatus', () => nativeCommands.backupStatus(), 'backup_status', {}],
  ['backupStop', () => nativeCommands.backupStop(), 'backup_stop', {}],
  ['backupClear', () => nativeCommands.backupClear(), 'backup_clear', {}],
  [
    'previewSelectedRaws',
    () => nativeCommands.previewSelectedRaws('/s', '/d', ['a.jpg']),
    'preview_selected_raws',
    { source: '/s', destination: '/d', filenames: ['a.jpg'] },
  ],
  [
    'copySelectedRaws',
    () => nativeCommands.copySelectedRaws('/s', '/d', ['a.jpg'], review),
    'copy_selected_raws',
    { source: '/s', destination: '/d', filenames: ['a.jpg'], review },
  ],
  [
    'previewPickRatings',
    () => nativeCommands.previewPickRatings('/s', ['a'], 3),
    'preview_pick_ratings',
    { source: '/s', filenames: ['a'], rating: 3 },
  ],
  [
    'writePickRatings',
    () => nativeCommands.writePickRatings('/s', ['a'], 5),
    'write_pick_ratings',
    { source: '/s', filenames: ['a'], rating: 5 },
  ],
  ['previewFolder', () => nativeCommands.previewFolder('/p'), 'preview_folder', { folder: '/p', includeRaw: false }],
  ['previewFolder with RAW', () => nativeCommands.previewFolder('/p', true), 'preview_folder', { folder: '/p', includeRaw: true }],
  ['start', () => nativeCommands.start(uploadArgs), 'start', { args: uploadArgs }],
  ['resumePending', () => nativeCommands.resumePending(), 'resume_pending', {}],
  ['pause', () => nativeCommands.pause(), 'pause', {}],
  ['resume', () => nativeCommands.resume(), 'resume', {}],
  ['retryFailed', () => nativeCommands.retryFailed(), 'retry_failed', {}],
  ['cancelJob', () => nativeCommands.cancelJob(), 'cancel_job', {}],
  ['failedList', () => nativeCommands.failedList(), 'failed_list', {}],
  ['stats', () => nativeCommands.stats(), 'stats', {}],
];

describe('nativeCommands', () => {
  it.each(table)('%s calls its command with exactly its keys', async (_member, call, command, args) => {
    bridge.on(command, 'answer');
    await expect(call()).resolves.toBe('answer');
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].name).toBe(command);
    expect(bridge.calls[0].args).toStrictEqual(args);
  });

  it('has the 45 members the page calls, and never `me`', () => {
    expect(Object.keys(nativeCommands)).toHaveLength(45);
    const named = new Set(table.map(([member]) => member.split(' ')[0]));
    expect([...named].sort()).toEqual(Object.keys(nativeCommands).sort());
    expect(table.map(([, , command]) => command)).not.toContain('me');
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
