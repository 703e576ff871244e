// The foot of a long job's screen (card backup, footage, look): the error
// of its actions and its action bar, for each of its views. The job itself
// is `useJob` (lib/lifecycle.ts).
import type { JobBusy } from '../lib/lifecycle';
import { ErrorBox } from '../ui';

/** What the foot reads of the job (as `useJob` gives it). */
interface Job {
  busy: JobBusy<string>;
  stopping: boolean;
  error: string;
  /** Counts the errors shown, each brought into view. */
  failures: number;
  stop: () => Promise<void>;
}

type View =
  /** Back, and the button (`label`) that starts the job once `ready`, "Starting…" while it does. */
  | { view: 'form'; label: string; ready: boolean; onStart: () => Promise<void> }
  /** Back (the job goes on), and Stop: a danger button that asks nothing, "Stopping…" while stopping. */
  | { view: 'running' }
  /** Back, and the button (`another`) that clears the report for another run. */
  | { view: 'report'; another: string; onAnother: () => Promise<void> };

/**
 * The foot of each view: the error of the screen's actions (brought into
 * view with the focus as it comes), then the view's action bar. One
 * component for every view, so that an error still standing as the view
 * changes stays the box already shown rather than coming in again.
 */
export function JobFoot(props: View & { job: Job; onBack: () => void }) {
  const { job, onBack } = props;
  const idle = job.busy === 'none';
  let primary;
  if (props.view === 'form') {
    primary = (
      <button
        type="button"
        class="btn btn-primary"
        disabled={!idle || !props.ready}
        onClick={() => void props.onStart()}
      >
        {job.busy === 'start' ? 'Starting\u2026' : props.label}
      </button>
    );
  } else if (props.view === 'running') {
    primary = (
      <button type="button" class="btn btn-danger" disabled={job.stopping} onClick={() => void job.stop()}>
        {job.stopping ? 'Stopping\u2026' : 'Stop'}
      </button>
    );
  } else {
    primary = (
      <button type="button" class="btn btn-primary" onClick={() => void props.onAnother()}>
        {props.another}
      </button>
    );
  }
  return (
    <>
      {job.error !== '' && <ErrorBox reveal={job.failures}>{job.error}</ErrorBox>}
      <div class="row actions-bar">
        <button type="button" class="btn" disabled={props.view === 'form' && !idle} onClick={onBack}>
          Back
        </button>
        {primary}
      </div>
    </>
  );
}
