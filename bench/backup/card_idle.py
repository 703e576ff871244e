#!/usr/bin/env python3
"""Where the wall time of a card backup goes, from a trace of its system calls.

Trace one backup run of the bench (one card, the backup alone):

  strace -f --seccomp-bpf -tt -T -y -e trace=fsync,fdatasync,read,renameat2,linkat \
      -o backup.trace build/bench/backup/bench_backup --only tarvix --pairs 1 --skip-photo
  python3 bench/backup/card_idle.py backup.trace

It tells how long the card was being read and how long it idled, between the
files and within them, counts the flushes of the copies and, for every gap
between one file's last card read and the next file's first, how that gap
was spent: the last chunks' writes, the flushes of the copies (fsync and
fdatasync), the read-back and the publish. The split assumes the steps of a
file follow one another; once files overlap, the idle totals still hold.
The bench's other contenders that name their copies as the card does
(--only floor, file-by-file) can be traced the same way.
"""
import re
import statistics
import sys
from collections import defaultdict

LINE = re.compile(r'^(\d+) (\d\d):(\d\d):(\d\d\.\d+) (.*)$')
DURATION = re.compile(r'<(\d+\.\d+)>$')


def calls_of(path):
    """(start, end, name, first fd's path, text) of every call, in start order."""
    pending, calls = {}, []

    def add(start, name, text):
        d = DURATION.search(text)
        fd = re.match(r'-?\d+<([^>]*)>', text)
        calls.append((start, start + (float(d.group(1)) if d else 0.0), name, fd.group(1) if fd else '', text))

    with open(path) as f:
        for line in f:
            m = LINE.match(line.rstrip('\n'))
            if not m:
                continue
            pid, rest = m.group(1), m.group(5)
            t = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
            resumed = re.match(r'<\.\.\. (\w+) resumed>(.*)$', rest)
            if resumed:
                if pid in pending:
                    name, start, text = pending.pop(pid)
                    add(start, name, text + resumed.group(2))
                continue
            m = re.match(r'(\w+)\((.*)$', rest)
            if not m:
                continue
            if m.group(2).endswith('<unfinished ...>'):
                pending[pid] = (m.group(1), t, m.group(2))
            else:
                add(t, m.group(1), m.group(2))
    calls.sort()
    return calls


def union(intervals):
    total, cur = 0.0, None
    for s, e in sorted(intervals):
        if cur and s <= cur[1]:
            cur[1] = max(cur[1], e)
        else:
            if cur:
                total += cur[1] - cur[0]
            cur = [s, e]
    return total + (cur[1] - cur[0] if cur else 0.0)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    calls = calls_of(sys.argv[1])
    # The bench's layout: card files below <tmp>/card/<card>/, copies below
    # <tmp>/one/Wedding/ and <tmp>/two/Wedding/ (part files until published).
    card_rel = lambda p: re.sub(r'^.*/card/[^/]+/', '', p)
    copy_rel = lambda p: re.sub(r'\.tarvix-part$', '', re.sub(r'^.*/Wedding/', '', p))
    card = [(s, e, p) for s, e, n, p, _ in calls if n == 'read' and '/card/' in p]
    if not card:
        sys.exit('no reads of a card file in the trace')
    on_card = {card_rel(p) for _, _, p in card}
    copy = lambda n: [(s, e, p) for s, e, name, p, _ in calls
                      if name == n and '/Wedding/' in p and copy_rel(p) in on_card]
    fsyncs, fdatas, readbacks = copy('fsync'), copy('fdatasync'), copy('read')
    other_fsyncs = [c for c in calls if c[2] == 'fsync' and '/Wedding' in c[3] and c[:4] not in
                    {(s, e, 'fsync', p) for s, e, p in fsyncs}]
    publishes = [c for c in calls if c[2] in ('renameat2', 'linkat') and 'tarvix-part' in c[4]]

    t0 = card[0][0]
    t1 = max(e for s, e, *_ in card + fsyncs + fdatas + readbacks + publishes)
    files = []
    for s, e, p in card:
        if not files or files[-1]['rel'] != card_rel(p):
            files.append({'rel': card_rel(p), 'reads': []})
        files[-1]['reads'].append((s, e))
    in_reads = union([(s, e) for s, e, _ in card])
    spans = sum(f['reads'][-1][1] - f['reads'][0][0] for f in files)
    print(f'backup: {t1 - t0:.2f} s from the first card read to the last step, {len(files)} files')
    print(f'card: {len(card)} reads, {in_reads:.2f} s inside them; idle {t1 - t0 - in_reads:.2f} s '
          f'({100 * (t1 - t0 - in_reads) / (t1 - t0):.0f} %)')

    def durations(name, v):
        d = [e - s for s, e, *_ in v]
        if d:
            print(f'{name}: {len(d)} calls, {sum(d):.2f} s in all, median {1e3 * statistics.median(d):.1f} ms, '
                  f'max {1e3 * max(d):.1f} ms')
        else:
            print(f'{name}: none')

    durations('fsync of the copies', fsyncs)
    durations('fdatasync of the copies (before the read-back)', fdatas)
    durations('fsync of folders and checksum lists', other_fsyncs)
    print(f'read-back reads: {len(readbacks)}; copies published: {len(publishes)}')

    by_file = defaultdict(lambda: defaultdict(list))
    for kind, v in (('fsync', fsyncs), ('fdatasync', fdatas), ('read', readbacks)):
        for s, e, p in v:
            by_file[copy_rel(p)][kind].append((s, e))
    gaps, split, overlap = [], defaultdict(float), False
    for f, nxt in zip(files, files[1:]):
        end, start = f['reads'][-1][1], nxt['reads'][0][0]
        gaps.append(start - end)
        steps = by_file[f['rel']]
        flushes = steps['fsync'] + steps['fdatasync']
        if not (flushes and steps['read']):
            continue
        marks = [end, min(s for s, _ in flushes), max(e for _, e in flushes), max(e for _, e in steps['read']),
                 start]
        overlap |= any(b < a for a, b in zip(marks, marks[1:]))
        names = ['last chunks written (last read -> first flush)', 'flushes of the copies (fsync, fdatasync)',
                 'read-back of the copies', 'publish and the next file opened']
        for name, a, b in zip(names, marks, marks[1:]):
            split[name] += max(0.0, b - a)
    print(f'card idle between files: {sum(gaps):.2f} s over {len(gaps)} gaps '
          f'(median {1e3 * statistics.median(gaps):.1f} ms, max {1e3 * max(gaps):.1f} ms)' if gaps else '')
    print(f'card idle within files: {spans - in_reads:.2f} s (the reader held up by what takes its chunks)')
    if overlap:
        print('the steps of one file overlap the next file\'s: no split of the gaps')
        return
    print('the gaps between files, summed:')
    for name, v in split.items():
        print(f'  {name}: {v:.2f} s')


if __name__ == '__main__':
    main()
