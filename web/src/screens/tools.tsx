import './tools.css';
import { nativeCommands } from '../lib/commands';

/** Whether ffmpeg and ffprobe are there: asked at opening, and again on request. */
export type ToolsState = 'checking' | 'found' | 'missing';

/** The winget command that installs FFmpeg on Windows. */
export const WINGET_COMMAND = 'winget install Gyan.FFmpeg';
/** The command that installs FFmpeg on Debian and Ubuntu. */
export const APT_COMMAND = 'sudo apt install ffmpeg';

/** What a chosen tools folder without both programs says. */
export const TOOLS_NOT_IN_FOLDER =
  'FFmpeg was not found in that folder. Choose the folder that holds both ffmpeg and ffprobe.';

/** Asks whether both programs can be found (in `folder` first; null looks only where they usually are). */
export async function findTools(folder: string | null): Promise<ToolsState> {
  const answer = await nativeCommands.footageTools(folder);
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
          Linux, in Terminal: <code>{APT_COMMAND}</code>
        </li>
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
