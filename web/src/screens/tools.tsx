import './tools.css';
import { nativeCommands } from '../lib/commands';

/** Whether ffmpeg and ffprobe are there: asked at opening, and again on request. */
export type ToolsState = 'checking' | 'found' | 'missing';

/** The winget command that installs FFmpeg on Windows. */
export const WINGET_COMMAND = 'winget install Gyan.FFmpeg';

/** Asks whether both programs can be found (in `folder` first, when given). */
export async function findTools(folder: string | null): Promise<ToolsState> {
  const answer = await nativeCommands.footageTools(folder ?? undefined);
  return answer && answer.found === true ? 'found' : 'missing';
}

/** The card that says how to install FFmpeg, shown while the tools are missing. */
export function FfmpegCard({
  line,
  busy,
  checking,
  onCheck,
  onChoose,
}: {
  line: string;
  busy: boolean;
  checking: boolean;
  onCheck: () => void;
  onChoose: () => void;
}) {
  return (
    <div class="card ffmpeg" role="group" aria-label="FFmpeg">
      <h2>FFmpeg is needed first</h2>
      <p>{line}</p>
      <ul class="install">
        <li>
          Mac, in Terminal: <code>brew install ffmpeg</code>
        </li>
        <li>
          Windows, in Terminal: <code>{WINGET_COMMAND}</code>
        </li>
      </ul>
      <div class="row">
        <button type="button" class="btn" disabled={busy} onClick={onCheck}>
          {checking ? 'Checking…' : 'Check again'}
        </button>
        <button type="button" class="btn" disabled={busy} onClick={onChoose}>
          I have it: choose its folder
        </button>
      </div>
    </div>
  );
}
