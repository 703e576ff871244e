import { invoke, listen, type Unlisten } from './bridge';
import type { FunctionRow, LoginOutcome, OtpRequestOut, SessionSnapshot } from './types/account';
import type { BackupPreview, BackupStartArgs, BackupStatus } from './types/backup';
import type { FootagePreview, FootageStartArgs, FootageStatus, ToolPaths } from './types/footage';
import type { LookArgs, LookChoice, LookPreview, LookStatus, LookStills } from './types/look';
import type { RatingPreview, RatingResult, RawCopyResult, Review } from './types/raws';
import type { FailedFile, FolderPreview, StartArgs, StartResult, UploadStats } from './types/upload';

// ---- job commands ----

/**
 * Hears of each job command as it is sent: `outcome` settles true once it
 * has succeeded, false once it has failed.
 */
export type JobCommandHandler = (outcome: Promise<boolean>) => void;

const jobCommandHandlers = new Set<JobCommandHandler>();

/**
 * The commands that start, end or change the upload job or its workers
 * (each one the native side counts as a change of the job, which a command
 * that waited finds on its return) are sent through here, so that what the
 * page shows about an earlier one can be weighed against what came after
 * it. `pause` is not among them: it leaves the job and its workers as they
 * are.
 */
function jobCommand<T>(answer: Promise<T>): Promise<T> {
  const outcome = answer.then(
    () => true,
    () => false,
  );
  for (const handler of [...jobCommandHandlers]) handler(outcome);
  return answer;
}

/** Calls `handler` for every job command sent from now on, until the returned function is called. */
export function onJobCommand(handler: JobCommandHandler): Unlisten {
  jobCommandHandlers.add(handler);
  return () => {
    jobCommandHandlers.delete(handler);
  };
}

/** Every native command the page calls, with its exact argument keys. */
export const nativeCommands = {
  cameraPair: (code: string, deviceName: string) =>
    jobCommand(invoke<SessionSnapshot>('camera_pair', { code, deviceName })),
  cameraStart: (folder: string) => jobCommand(invoke<SessionSnapshot>('camera_start', { folder })),
  cameraDisconnect: () => jobCommand(invoke<SessionSnapshot>('camera_disconnect')),
  session: () => invoke<SessionSnapshot>('session'),
  setApiBase: (url: string) => invoke<SessionSnapshot>('set_api_base', { url }),
  signOut: () => jobCommand(invoke<SessionSnapshot>('sign_out')),
  loginRequest: (phone: string) => invoke<OtpRequestOut>('login_request', { phone }),
  loginVerify: (phone: string, code: string) => invoke<LoginOutcome>('login_verify', { phone, code }),
  selectCompany: (companyId: string) => invoke<SessionSnapshot>('select_company', { companyId }),
  listFunctions: () => invoke<FunctionRow[]>('list_functions'),
  chooseFolder: (purpose?: string) => invoke<string | null>('choose_folder', { purpose }),
  footageTools: (folder: string | null = null) => invoke<ToolPaths>('footage_tools', { folder }),
  footagePreview: (folder: string) => invoke<FootagePreview>('footage_preview', { folder }),
  footageStart: (args: FootageStartArgs) => invoke<FootageStatus>('footage_start', { args }),
  footageStatus: () => invoke<FootageStatus>('footage_status'),
  footageStop: () => invoke<FootageStatus>('footage_stop'),
  footageClear: () => invoke<FootageStatus>('footage_clear'),
  footageReveal: () => invoke<null>('footage_reveal'),
  openStudio: () => invoke<null>('open_studio'),
  lookChoose: () => invoke<LookChoice | null>('look_choose'),
  lookPreview: (folder: string) => invoke<LookPreview>('look_preview', { folder }),
  lookStills: (args: LookArgs) => invoke<LookStills>('look_stills', { args }),
  lookStart: (args: LookArgs) => invoke<LookStatus>('look_start', { args }),
  lookStatus: () => invoke<LookStatus>('look_status'),
  lookStop: () => invoke<LookStatus>('look_stop'),
  lookClear: () => invoke<LookStatus>('look_clear'),
  lookReveal: () => invoke<null>('look_reveal'),
  backupPreview: (source: string) => invoke<BackupPreview>('backup_preview', { source }),
  backupStart: (args: BackupStartArgs) => invoke<BackupStatus>('backup_start', { args }),
  backupStatus: () => invoke<BackupStatus>('backup_status'),
  backupStop: () => invoke<BackupStatus>('backup_stop'),
  backupClear: () => invoke<BackupStatus>('backup_clear'),
  previewSelectedRaws: (source: string, destination: string, filenames: string[]) =>
    invoke<Review>('preview_selected_raws', { source, destination, filenames }),
  copySelectedRaws: (source: string, destination: string, filenames: string[], review: Review) =>
    invoke<RawCopyResult>('copy_selected_raws', { source, destination, filenames, review }),
  previewPickRatings: (source: string, filenames: string[], rating: number) =>
    invoke<RatingPreview>('preview_pick_ratings', { source, filenames, rating }),
  writePickRatings: (source: string, filenames: string[], rating: number) =>
    invoke<RatingResult>('write_pick_ratings', { source, filenames, rating }),
  previewFolder: (folder: string, includeRaw = false) =>
    invoke<FolderPreview>('preview_folder', { folder, includeRaw }),
  start: (args: StartArgs) => jobCommand(invoke<StartResult>('start', { args })),
  // Not a job command: it changes neither the job nor its workers, only
  // refuses the starts still reading their folders.
  giveUpStart: () => invoke<null>('give_up_start'),
  resumePending: () => jobCommand(invoke<SessionSnapshot>('resume_pending')),
  pause: () => invoke<unknown>('pause'),
  resume: () => jobCommand(invoke<unknown>('resume')),
  retryFailed: () => jobCommand(invoke<unknown>('retry_failed')),
  cancelJob: () => jobCommand(invoke<SessionSnapshot>('cancel_job')),
  failedList: () => invoke<FailedFile[]>('failed_list'),
  stats: () => invoke<UploadStats>('stats'),
};

export type NativeCommands = typeof nativeCommands;

export const onUploadProgress = (handler: (stats: UploadStats) => void): Promise<Unlisten> =>
  listen<UploadStats>('upload-progress', handler);
export const onFilesEnqueued = (handler: (count: number) => void): Promise<Unlisten> =>
  listen<number>('files-enqueued', handler);
export const onBackupProgress = (handler: (status: BackupStatus) => void): Promise<Unlisten> =>
  listen<BackupStatus>('backup-progress', handler);
export const onFootageProgress = (handler: (status: FootageStatus) => void): Promise<Unlisten> =>
  listen<FootageStatus>('footage-progress', handler);
export const onLookProgress = (handler: (status: LookStatus) => void): Promise<Unlisten> =>
  listen<LookStatus>('look-progress', handler);

/** The commands of one long native job, each answering its status. */
export interface JobCommands<S, A> {
  status(): Promise<S>;
  /** Subscribes to the job's progress event, which carries the status. */
  progress(handler: (status: S) => void): Promise<Unlisten>;
  start(args: A): Promise<S>;
  stop(): Promise<S>;
  clear(): Promise<S>;
}

/** The long native jobs, each by its commands and progress event (see `useJob`). */
export const jobs: {
  backup: JobCommands<BackupStatus, BackupStartArgs>;
  footage: JobCommands<FootageStatus, FootageStartArgs>;
  look: JobCommands<LookStatus, LookArgs>;
} = {
  backup: {
    status: nativeCommands.backupStatus,
    progress: onBackupProgress,
    start: nativeCommands.backupStart,
    stop: nativeCommands.backupStop,
    clear: nativeCommands.backupClear,
  },
  footage: {
    status: nativeCommands.footageStatus,
    progress: onFootageProgress,
    start: nativeCommands.footageStart,
    stop: nativeCommands.footageStop,
    clear: nativeCommands.footageClear,
  },
  look: {
    status: nativeCommands.lookStatus,
    progress: onLookProgress,
    start: nativeCommands.lookStart,
    stop: nativeCommands.lookStop,
    clear: nativeCommands.lookClear,
  },
};

/** The text shown for a failed call. Command errors are already texts and are never reworded. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
