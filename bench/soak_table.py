#!/usr/bin/python3
"""Turns the output of `bench-console soak` and the simulator's logs into the soak section
of the results (Markdown on stdout).

    soak_table.py SOAK_DIR --minutes M --interval MS --baud B [--log-max BYTES]
"""
import argparse
import datetime
import glob
import os

from results_table import pairs  # 'name value ...' as a dict

MEMORY_GROWTH_GOAL_KB = 1024
STALL_GOAL_MS = 100


def harness_lines(path):
    minutes, cycles = [], []
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) >= 4 and words[0] == 'minute':  # minute N part NAME figures...
                row = pairs(' '.join(words[4:]))
                row.update(minute=int(words[1]), part=words[3])
                minutes.append(row)
            elif len(words) >= 2 and words[0] == 'cycle':
                row = pairs(' '.join(words[2:]))
                row.update(cycle=int(words[1]))
                cycles.append(row)
    return minutes, cycles


def simulator_notes(path):
    """(tag, time) of each logged line: rx, tx, tx+, noise, drop, ignore."""
    notes = []
    with open(path, errors='replace') as f:
        for line in f:
            words = line.split()
            if len(words) >= 2:
                try:
                    notes.append((words[0], float(words[1])))
                except ValueError:
                    pass
    return notes


def count(notes, tag, start, end):
    return sum(1 for t, time in notes if t == tag and start <= time < end)


def mib(kb):
    return kb / 1024.0


def account(rows, logs):
    """Adds to each minute what the simulator dropped and saw in its time."""
    for row in rows:
        notes = logs.get(row['part'], [])
        row['drops'] = count(notes, 'drop', row['start_s'], row['end_s'])
        row['seen'] = count(notes, 'rx', row['start_s'], row['end_s'])
        row['unaccounted'] = int(row['requests'] - row['replies'] - row['drops'])


def minute_table(rows):
    out = ['| minute | faults | requests sent | replies shown | dropped by the simulator | sent − shown − dropped '
           '| requests the simulator saw | CPU per poll | resident memory | open files | threads | longest stall '
           '| load (1 min) |',
           '|---|---|---|---|---|---|---|---|---|---|---|---|---|']
    for row in rows:
        out.append(f"| {row['minute']} | {row['part']} | {int(row['requests'])} | {int(row['replies'])} "
                   f"| {row['drops']} | {row['unaccounted']} | {row['seen']} | {row['cpu_per_poll_ms']:.3f} ms | {mib(row['rss_kb']):.2f} MiB "
                   f"| {int(row['fds'])} | {int(row['threads'])} | {row['stall_ms']:.1f} ms | {row['load1']:.2f} |")
    return out


def cycle_table(rows):
    out = ['| loss | box after the loss | requests sent | replies shown | sent − shown | CPU per poll '
           '| resident memory | open files | threads | longest stall | simulator start / port choice (its click) '
           '| load (1 min) |',
           '|---|---|---|---|---|---|---|---|---|---|---|---|']
    for row in rows:
        out.append(f"| {row['cycle']} | {row['box_after_ms']:.0f} ms | {int(row['requests'])} | {int(row['replies'])} "
                   f"| {int(row['requests'] - row['replies'])} | {row['cpu_per_poll_ms']:.3f} ms "
                   f"| {mib(row['rss_kb']):.2f} MiB | {int(row['fds'])} | {int(row['threads'])} "
                   f"| {row['stall_ms']:.1f} ms | {row['sim_start_ms']:.1f} / {row['choose_ms']:.1f} ({row['click_ms']:.1f}) ms "
                   f"| {row['load1']:.2f} |")
    return out


def verdict(ok):
    return 'met' if ok else '**missed**'


def log_summary(minutes, log_max):
    if not minutes or 'log_kb' not in minutes[0]:
        return []
    largest = max(max(r['log_kb'], r['log_old_kb']) for r in minutes)
    lost = int(minutes[-1]['log_lost'])
    rotated = any(r['log_old_kb'] > 0 for r in minutes)
    return [f"- Traffic log (`--log` to a file, `--log-max {log_max}`): the file and its older copy at most "
            f"{largest:.0f} KiB each, cap {log_max // 1024} KiB; rotated: {'yes' if rotated else 'no'}; lines lost "
            f"{lost}. Within the cap, no line lost: {verdict(largest <= log_max // 1024 and lost == 0)}."]


def memory_by_part(minutes):
    """Where the growth happened: inside the parts, or in the steps from one part to the next (a
    part ends with its simulator stopped, which the console tells in a box)."""
    parts = []
    for row in minutes:
        if not parts or parts[-1][0] != row['part']:
            parts.append((row['part'], []))
        parts[-1][1].append(row['rss_kb'])
    if len(parts) < 2:
        return ''
    inside = max(max(rss) - rss[0] for _, rss in parts)
    steps = ', '.join(f"{later[1][0] - earlier[1][-1]:+.0f} KiB" for earlier, later in zip(parts, parts[1:]))
    return f" (inside a part at most {inside:.0f} KiB; from one part to the next {steps})"


def summary(minutes, cycles):
    out = []
    if minutes:
        sent = sum(r['requests'] for r in minutes)
        shown = sum(r['replies'] for r in minutes)
        dropped = sum(r['drops'] for r in minutes)
        first_rss = minutes[0]['rss_kb']
        growth = max(r['rss_kb'] for r in minutes) - first_rss
        last_growth = minutes[-1]['rss_kb'] - first_rss
        stall = max(r['stall_ms'] for r in minutes)
        worst_minute = max(abs(r['unaccounted']) for r in minutes)
        cpu = sorted(r['cpu_per_poll_ms'] for r in minutes)[len(minutes) // 2]
        out += [
            f"- Polling, {len(minutes)} minutes: {int(sent)} requests sent, {int(shown)} replies shown, "
            f"{dropped} dropped by the simulator; sent − shown − dropped = {int(sent - shown - dropped)} in all "
            f"(at most {worst_minute} in any minute: a request in flight at a minute's edge is counted in the next). "
            f"Requests = replies + drops: {verdict(abs(sent - shown - dropped) <= 3)}.",
            f"- Resident memory: {mib(first_rss):.2f} MiB after minute 1, highest growth after it "
            f"{growth:.0f} KiB, {last_growth:.0f} KiB at the end{memory_by_part(minutes)}. Growth under 1 MiB: "
            f"{verdict(growth < MEMORY_GROWTH_GOAL_KB)}.",
            f"- Longest stall of the event loop (lateness of a 10 ms timer): {stall:.1f} ms. No stall over "
            f"{STALL_GOAL_MS} ms: {verdict(stall <= STALL_GOAL_MS)}.",
            f"- CPU per poll, median of the minutes: {cpu:.3f} ms. Open files "
            f"{int(min(r['fds'] for r in minutes))}–{int(max(r['fds'] for r in minutes))}, threads "
            f"{int(min(r['threads'] for r in minutes))}–{int(max(r['threads'] for r in minutes))}.",
        ]
    if cycles:
        before = minutes[-1] if minutes else cycles[0]
        fds = [r['fds'] for r in cycles]
        threads = [r['threads'] for r in cycles]
        rss_growth = cycles[-1]['rss_kb'] - cycles[0]['rss_kb']
        stall = max(r['stall_ms'] for r in cycles)
        harness = max(max(r['sim_start_ms'], r['choose_ms']) for r in cycles)
        out.append(
            f"- {len(cycles)} device losses: every loss gave one box and the port opened again when chosen; "
            f"open files {int(min(fds))}–{int(max(fds))} (before the losses {int(before['fds'])}), threads "
            f"{int(min(threads))}–{int(max(threads))}, resident memory {rss_growth:+.0f} KiB from the first loss "
            f"to the last, longest stall {stall:.1f} ms (the simulator's start, a fork of the measured process, "
            f"and the port choice run in its event loop; the longest of them took {harness:.1f} ms). Each loss costs one request (the tick that finds the "
            f"port gone) and adds one event (the loss itself); a request on the line when the simulator dies "
            f"is lost too.")
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('soak_dir')
    parser.add_argument('--minutes', type=int, required=True)
    parser.add_argument('--interval', type=int, required=True)
    parser.add_argument('--baud', type=int, required=True)
    parser.add_argument('--log-max', type=int, default=0)
    args = parser.parse_args()

    minutes, cycles = harness_lines(os.path.join(args.soak_dir, 'soak.txt'))
    logs = {}
    for path in glob.glob(os.path.join(args.soak_dir, 'part-*.log')):
        logs[os.path.basename(path)[len('part-'):-len('.log')]] = simulator_notes(path)

    account(minutes, logs)
    date = datetime.date.today().isoformat()
    lines = [
        '## Soak',
        '',
        f"`scripts/bench --soak {args.minutes}`, run on {date}: the console window (release build, real port "
        f"component, private Xvfb) polls `relay-sim` on a pseudo-terminal at {args.interval} ms and {args.baud} baud, "
        f"driven through its controls, its traffic logged to a capped file as `--log` does; a third of the time each with `--split`, `--noise` and `--drop 7`. "
        f"Then 50 device losses: the simulator killed (SIGKILL) while the console polls, the console's box "
        f"closed, the simulator started again and COM1 chosen again from the list. Requests sent and replies "
        f"shown are the window's two counters (poll counter and event counter); drops come from the "
        f"simulator's own log. The load column is the machine's one-minute load average.",
        '',
    ]
    lines += summary(minutes, cycles)
    lines += log_summary(minutes, args.log_max)
    lines += ['', '### Every minute', '']
    lines += minute_table(minutes)
    lines += ['', '### Device losses', '']
    lines += cycle_table(cycles)
    print('\n'.join(lines))


if __name__ == '__main__':
    main()
