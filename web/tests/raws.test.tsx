import { describe, expect, it, vi } from 'vitest';
import { RawsScreen, starsText } from '../src/screens/Raws';
import type { RatingPreview, RatingResult, RawCopyResult, Review } from '../src/lib/types/raws';
import {
  actionBar,
  alerts,
  answerFolders,
  button,
  choose,
  click,
  during,
  field,
  hasButton,
  labelled,
  middlePaths,
  mount,
  parts,
  region,
  settle,
  text,
  type,
  useFakeBridge,
} from './harness';

const bridge = useFakeBridge();

async function open() {
  const onBack = vi.fn();
  await mount(<RawsScreen onBack={onBack} />);
  return { onBack };
}

function listField(): HTMLTextAreaElement {
  return document.querySelector('textarea')!;
}

async function paste(value: string) {
  await type(listField() as unknown as HTMLInputElement, value);
}

async function chooseFolders(source = '/photos/raw', destination: string | null = '/photos/picked') {
  answerFolders(bridge, { raw_source: source, raw_destination: destination });
  await click(button('Choose RAW folder'));
  if (destination !== null) await click(button('Choose destination folder'));
}

async function importFile(file: File) {
  const input = document.querySelector('input[type="file"]') as HTMLInputElement;
  Object.defineProperty(input, 'files', { value: [file], configurable: true });
  input.dispatchEvent(new Event('change', { bubbles: true }));
  await settle(10);
}

const review: Review = {
  source: '/photos/raw',
  destination: '/photos/picked',
  entries: [
    { filename: 'IMG_1.JPG', status: 'ready', candidates: ['day1/IMG_1.CR2'], fingerprint: '3:Ok(1s)' },
    { filename: 'IMG_2.JPG', status: 'destination_exists', candidates: ['IMG_2.CR2'], fingerprint: null },
    { filename: 'IMG_3.JPG', status: 'missing', candidates: [], fingerprint: null },
    { filename: 'IMG_4.JPG', status: 'ambiguous', candidates: ['a/IMG_4.CR2', 'b/IMG_4.NEF'], fingerprint: null },
    { filename: 'a/b.jpg', status: 'invalid_name', candidates: [], fingerprint: null },
  ],
};

describe('collect RAWs: the list', () => {
  it('counts and sends only the non-blank lines, without the byte order mark', async () => {
    await open();
    await paste('\uFEFFIMG_1.JPG\r\n\r\n  \r\n IMG 2.JPG \r\nIMG_3.JPG\n');
    expect(text(document.querySelector('.count-line')!)).toBe('3 filenames');
    await chooseFolders();
    bridge.on('preview_selected_raws', review);
    await click(button('Review matches'));
    const call = bridge.calls.find((c) => c.name === 'preview_selected_raws')!;
    expect(call.args).toEqual({
      source: '/photos/raw',
      destination: '/photos/picked',
      filenames: ['IMG_1.JPG', ' IMG 2.JPG ', 'IMG_3.JPG'],
    });
  });

  it('reads a file of exactly 2 MB, refuses one byte more and a list of blank lines', async () => {
    await open();
    const exact = 'IMG_1.JPG\n' + 'x'.repeat(2_097_152 - 10);
    await importFile(new File([exact], 'list.txt', { type: 'text/plain' }));
    expect(listField().value).toBe(exact);
    expect(alerts()).toEqual([]);

    await importFile(new File([exact + 'y'], 'big.txt', { type: 'text/plain' }));
    expect(alerts()).toEqual(['Choose a filename list smaller than 2 MB.']);
    expect(listField().value).toBe('');

    await importFile(new File(['\n  \r\n\n'], 'blank.txt', { type: 'text/plain' }));
    expect(alerts()).toEqual(['The filename list is empty.']);
    expect(text(document.querySelector('.count-line')!)).toBe('0 filenames');
  });

  it('brings a refusal to the user only once the page has the focus back from the file dialog', async () => {
    await open();
    await paste('IMG_1.JPG');
    const importButton = button('Import the filename list');
    importButton.focus();
    const hasFocus = vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    try {
      await importFile(new File(['x'.repeat(2_097_153)], 'big.txt', { type: 'text/plain' }));
      // The dialog has closed, the window is not active yet: the refusal is
      // drawn, but the focus is left for the engine to hand back.
      expect(alerts()).toEqual(['Choose a filename list smaller than 2 MB.']);
      expect(document.activeElement).toBe(importButton);
      expect(listField().value).toBe('');
      hasFocus.mockReturnValue(true);
      await during(() => window.dispatchEvent(new FocusEvent('focus')));
      await settle();
      expect(document.activeElement).toBe(document.querySelector('[role="alert"]'));
    } finally {
      hasFocus.mockRestore();
    }
  });
});

describe('collect RAWs: the page\'s own controls', () => {
  it('imports through its own button, shows the file read beside the count, until the list is typed over', async () => {
    await open();
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    // The engine's file field is not shown; the button opens its dialog.
    expect(input.hidden).toBe(true);
    expect(input.accept).toBe('.txt,text/plain');
    const opened = vi.spyOn(input, 'click').mockImplementation(() => {});
    await click(button('Import the filename list'));
    expect(opened).toHaveBeenCalledTimes(1);
    await importFile(new File(['IMG_1.JPG\nIMG_2.JPG\n'], 'Client picks.txt', { type: 'text/plain' }));
    expect(text(document.querySelector('.count-line')!)).toBe('2 filenames');
    expect(text(document.querySelector('.list-file')!)).toBe('Client picks.txt');
    expect(input.value).toBe('');
    await paste('IMG_1.JPG');
    expect(document.querySelector('.list-file')).toBeNull();
    await importFile(new File(['\n'], 'blank.txt', { type: 'text/plain' }));
    expect(document.querySelector('.list-file')).toBeNull();
  });

  it('draws the mode as radios of the page and the folders cut in the middle', async () => {
    await open();
    const radios = [...document.querySelectorAll('fieldset.radio-group label.radio')];
    expect(radios.map((r) => r.textContent)).toEqual([' Copy them to a folder', ' Mark them with stars for Lightroom']);
    expect(radios.every((r) => r.querySelector('.radio-dot')?.getAttribute('aria-hidden') === 'true')).toBe(true);
    const long = `/photos/${'Ananya Krishna '.repeat(20).trim()}/RAW`;
    await chooseFolders(long, '/photos/picked');
    expect(middlePaths(region('Copy folders'))).toEqual([
      { whole: long, tail: '/RAW' },
      { whole: '/photos/picked', tail: '/picked' },
    ]);
    expect(actionBar()).toEqual(['Back', 'Review matches']);
  });

  it('puts the focus on each result as it appears, and on a refusal', async () => {
    await open();
    await paste('IMG_1.JPG\nIMG_2.JPG');
    await chooseFolders();
    bridge.on('preview_selected_raws', review);
    await click(button('Review matches'));
    expect(document.activeElement).toBe(region('Match review').querySelector('h2'));
    bridge.on('copy_selected_raws', { copied: 1, skipped: 4, failed: [] });
    await click(button('Copy matched RAWs'));
    expect(document.activeElement).toBe(region('Copy results').querySelector('h2'));
    bridge.refuse('preview_selected_raws', 'Choose a destination separate from the source folder.');
    await click(button('Review matches'));
    expect(document.activeElement).toBe(document.querySelector('[role="alert"]'));
  });
});

describe('collect RAWs: copy mode', () => {
  it('needs a destination in copy mode but not in stars mode', async () => {
    await open();
    await paste('IMG_1.JPG');
    await chooseFolders('/photos/raw', null);
    expect(button('Review matches').disabled).toBe(true);
    await click(document.querySelectorAll('input[type="radio"]')[1] as HTMLElement);
    expect(labelled('Folder and stars')).not.toBeNull();
    expect(button('Review matches').disabled).toBe(false);
  });

  it('shows the review, then copies with the review exactly as answered', async () => {
    await open();
    await paste('IMG_1.JPG\nIMG_2.JPG\nIMG_3.JPG\nIMG_4.JPG\na/b.jpg');
    await chooseFolders();
    bridge.on('preview_selected_raws', review);
    await click(button('Review matches'));
    const shown = region('Match review');
    expect(text(shown.querySelector('.status-line')!)).toBe('1 ready · 4 to skip');
    const items = [...shown.querySelectorAll(':scope > ul > li')].map((li) => parts(li));
    expect(items).toEqual([
      'IMG_2.JPG · A file with this name is already in the destination IMG_2.CR2',
      'IMG_3.JPG · No matching RAW',
      'IMG_4.JPG · Duplicate name or more than one possible match a/IMG_4.CR2 · b/IMG_4.NEF',
      'a/b.jpg · Invalid filename',
    ]);
    const details = shown.querySelector('details')!;
    expect(details.open).toBe(false);
    expect(text(details.querySelector('li')!)).toBe('IMG_1.JPG → day1/IMG_1.CR2');

    const result: RawCopyResult = { copied: 12345, skipped: 4, failed: [{ filename: 'IMG_9.JPG', reason: 'why' }] };
    bridge.on('copy_selected_raws', result);
    await click(button('Copy matched RAWs'));
    const call = bridge.calls.find((c) => c.name === 'copy_selected_raws')!;
    expect(call.args.review).toBe(review);
    expect(call.args.filenames).toEqual(['IMG_1.JPG', 'IMG_2.JPG', 'IMG_3.JPG', 'IMG_4.JPG', 'a/b.jpg']);
    const copied = region('Copy results');
    expect(text(copied.querySelector('h2')!)).toBe('Copy complete');
    // Plain integers: no digit grouping on this screen.
    expect(text(copied.querySelector('.status-line')!)).toBe('12345 copied · 4 skipped · 1 failed');
    expect(text(copied.querySelector('li')!)).toBe('IMG_9.JPG · why');
    expect(labelled('Match review')).not.toBeNull();
    expect(hasButton('Review matches')).toBe(true);
  });

  it('shows but disables the copy when nothing is ready; a failed copy drops the review', async () => {
    await open();
    await paste('IMG_3.JPG');
    await chooseFolders();
    bridge.on('preview_selected_raws', { ...review, entries: [review.entries[2]] });
    await click(button('Review matches'));
    expect(button('Copy matched RAWs').disabled).toBe(true);

    bridge.on('preview_selected_raws', review);
    await click(button('Copy matched RAWs')); // disabled: nothing happens
    expect(bridge.calls.some((c) => c.name === 'copy_selected_raws')).toBe(false);
    await paste('IMG_1.JPG\nIMG_3.JPG'); // a change of the list resets the results
    expect(labelled('Match review')).toBeNull();
    await click(button('Review matches'));
    bridge.refuse('copy_selected_raws', 'The source or destination changed. Review the matches again before copying.');
    await click(button('Copy matched RAWs'));
    expect(alerts()).toEqual(['The source or destination changed. Review the matches again before copying.']);
    expect(labelled('Match review')).toBeNull();
    expect(hasButton('Review matches')).toBe(true);
  });
});

describe('collect RAWs: stars mode', () => {
  const preview: RatingPreview = {
    rating: 4,
    entries: [
      { filename: 'IMG_1.JPG', plan: 'create', candidates: ['IMG_1.CR2'], current: null },
      { filename: 'IMG_2.JPG', plan: 'raise', candidates: ['IMG_2.NEF'], current: null },
      { filename: 'IMG_3.JPG', plan: 'raise', candidates: ['IMG_3.NEF'], current: 2 },
      { filename: 'IMG_4.JPG', plan: 'already_rated', candidates: ['IMG_4.CR2'], current: 5 },
      { filename: 'IMG_5.JPG', plan: 'ambiguous', candidates: ['a/IMG_5.CR2', 'b/IMG_5.CR2'], current: null },
      { filename: 'IMG_6.JPG', plan: 'inside_file', candidates: ['IMG_6.DNG'], current: null },
      { filename: 'IMG_7.JPG', plan: 'unsafe_sidecar', candidates: ['IMG_7.CR2'], current: null },
    ],
  };

  it('reviews with the chosen stars, then writes and shows the results', async () => {
    await open();
    await paste(preview.entries.map((e) => e.filename).join('\n'));
    await click(document.querySelectorAll('input[type="radio"]')[1] as HTMLElement);
    await chooseFolders('/photos/raw', null);
    const stars = field('Stars for the client’s picks');
    await click(stars);
    expect(
      [...stars.closest('.dropdown')!.querySelectorAll('[role="option"]')].map((o) => o.textContent),
    ).toEqual(['5 stars', '4 stars', '3 stars', '2 stars', '1 star']);
    await click(stars);
    await choose(stars, '4');
    bridge.on('preview_pick_ratings', preview);
    await click(button('Review matches'));
    expect(bridge.calls.find((c) => c.name === 'preview_pick_ratings')!.args).toEqual({
      source: '/photos/raw',
      filenames: preview.entries.map((e) => e.filename),
      rating: 4,
    });
    const shown = region('Star review');
    expect(text(shown.querySelector('.status-line')!)).toBe('3 to mark with 4 stars · 4 left as they are');
    expect([...shown.querySelectorAll(':scope > ul > li')].map((li) => parts(li))).toEqual([
      'IMG_4.JPG · Already rated this high',
      'IMG_5.JPG · Duplicate name or more than one possible match a/IMG_5.CR2 · b/IMG_5.CR2',
      'IMG_6.JPG · A DNG keeps its rating inside the file, which Tarvix does not change',
      'IMG_7.JPG · Has a sidecar Tarvix cannot change safely, so it was left as it is',
    ]);
    expect([...shown.querySelectorAll('details li')].map((li) => parts(li))).toEqual([
      'IMG_1.JPG → IMG_1.CR2',
      'IMG_2.JPG → IMG_2.NEF (sidecar has no rating yet)',
      'IMG_3.JPG → IMG_3.NEF (now 2 stars)',
    ]);

    const result: RatingResult = {
      rating: 4,
      created: 1000,
      raised: 234,
      already_rated: 1,
      skipped: 3,
      failed: [{ filename: 'IMG_2.JPG', reason: 'The sidecar changed while it was being read. It was left as it is.' }],
    };
    bridge.on('write_pick_ratings', result);
    await click(button('Write star ratings'));
    const done = region('Star results');
    expect(text(done.querySelector('h2')!)).toBe('Some picks were not marked');
    expect(text(done.querySelector('.status-line')!)).toBe(
      '1234 marked with 4 stars · 1 already rated · 3 left as they are · 1 failed',
    );
    expect(text(done.querySelector('li')!)).toBe(
      'IMG_2.JPG · The sidecar changed while it was being read. It was left as it is.',
    );
    expect(labelled('Star review')).not.toBeNull();
    expect(hasButton('Review matches')).toBe(true);
  });

  it('a failed write drops the preview; nothing to mark leaves the write disabled', async () => {
    await open();
    await paste('IMG_4.JPG');
    await click(document.querySelectorAll('input[type="radio"]')[1] as HTMLElement);
    await chooseFolders('/photos/raw', null);
    bridge.on('preview_pick_ratings', { rating: 5, entries: [preview.entries[3]] });
    await click(button('Review matches'));
    expect(button('Write star ratings').disabled).toBe(true);

    bridge.on('preview_pick_ratings', preview);
    await choose(field('Stars for the client’s picks'), '3');
    await click(button('Review matches'));
    bridge.refuse('write_pick_ratings', 'Choose between one and five stars.');
    await click(button('Write star ratings'));
    expect(alerts()).toEqual(['Choose between one and five stars.']);
    expect(labelled('Star review')).toBeNull();
  });

  it('writes stars texts', () => {
    expect(starsText(1)).toBe('1 star');
    expect(starsText(2)).toBe('2 stars');
  });
});
