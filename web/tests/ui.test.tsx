import { useState } from 'preact/hooks';
import { describe, expect, it } from 'vitest';
import { Check, ConfirmHost, MiddlePath, splitLastComponent, useConfirm } from '../src/ui';
import { button, click, during, mount, text, useFakeBridge } from './harness';

useFakeBridge();

describe('a path cut in the middle', () => {
  it.each<[string, string, string]>([
    ['/home/asha/Pictures/Card 07', '/home/asha/Pictures', '/Card 07'],
    ['C:\\Cards\\A001\\', 'C:\\Cards', '\\A001\\'],
    ['Card 07', '', 'Card 07'],
    ['/', '', '/'],
    ['', '', ''],
  ])('%j keeps %j before %j', (path, head, tail) => {
    expect(splitLastComponent(path)).toEqual([head, tail]);
  });

  it('draws the start and the last component apart, the whole path on hover and in the text', async () => {
    const root = await mount(<MiddlePath path="/media/card/DCIM/100CANON" class="folder" />);
    const path = root.querySelector('.path') as HTMLElement;
    expect(path.classList.contains('folder')).toBe(true);
    expect(path.title).toBe('/media/card/DCIM/100CANON');
    expect(text(path.querySelector('.path-head')!)).toBe('/media/card/DCIM');
    expect(text(path.querySelector('.path-tail')!)).toBe('/100CANON');
    // A selection copies the path as it is.
    expect(path.textContent).toBe('/media/card/DCIM/100CANON');
  });
});

describe('a check box in the page style', () => {
  it('is a real check box under its label, ticked and cleared by a click', async () => {
    function Host() {
      const [on, setOn] = useState(false);
      return (
        <Check checked={on} onChange={setOn}>
          Include camera RAW files
        </Check>
      );
    }
    const root = await mount(<Host />);
    const box = root.querySelector('label.check input[type="checkbox"]') as HTMLInputElement;
    expect(text(root.querySelector('label.check')!)).toBe('Include camera RAW files');
    expect(root.querySelector('.check-box')!.getAttribute('aria-hidden')).toBe('true');
    await click(box);
    expect(box.checked).toBe(true);
    await click(root.querySelector('label.check span:last-child') as HTMLElement);
    expect(box.checked).toBe(false);
  });
});

describe('the yes/no question', () => {
  function Asker({ onAnswer }: { onAnswer: (yes: boolean) => void }) {
    const ask = useConfirm();
    return (
      <button type="button" onClick={() => void ask('Stop uploading and drop the remaining queue?').then(onAnswer)}>
        Stop
      </button>
    );
  }

  it('draws "Yes" as the danger answer and "No" as the default, with the focus; the focus goes back after', async () => {
    const answers: boolean[] = [];
    await mount(
      <ConfirmHost>
        <Asker onAnswer={(yes) => answers.push(yes)} />
      </ConfirmHost>,
    );
    const stop = button('Stop');
    await during(() => stop.focus());
    await click(stop);
    const dialog = document.querySelector('[role="alertdialog"]')!;
    expect([...dialog.querySelectorAll('button')].map((b) => [text(b), b.className])).toEqual([
      ['No', 'btn btn-primary'],
      ['Yes', 'btn btn-danger'],
    ]);
    expect(document.activeElement).toBe(button('No'));
    await click(button('No'));
    expect(answers).toEqual([false]);
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(document.activeElement).toBe(stop);
  });
});
