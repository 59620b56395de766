#!/usr/bin/python3
"""Turns the raw output of scripts/bench into the results table (Markdown on stdout).

    results_table.py WORK_DIR --interval MS --baud B
"""
import argparse
import datetime
import glob
import os
import re
import statistics


def pairs(line):
    """'name value name value ...' as a dict of floats (text kept where it is not a number)."""
    words = line.split()
    out = {}
    for key, value in zip(words[0::2], words[1::2]):
        try:
            out[key] = float(value)
        except ValueError:
            out[key] = value
    return out


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [l for l in f.read().splitlines() if l.strip()]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def quantile(values, q):
    values = sorted(values)
    if not values:
        return None
    rank = q * (len(values) - 1)
    below = int(rank)
    above = min(below + 1, len(values) - 1)
    return values[below] + (rank - below) * (values[above] - values[below])


def fmt(value, digits=2, unit=''):
    if value is None:
        return 'n/a'
    return f'{value:.{digits}f}{unit}'


def verdict(value, limit, below=True):
    if value is None:
        return 'not measured'
    return 'met' if (value <= limit if below else value >= limit) else '**missed**'


def startup(work):
    runs = {}
    for line in lines_of(os.path.join(work, 'startup.txt')):
        words = line.split()
        if len(words) < 4:
            continue
        runs.setdefault(words[1], {})[words[0]] = pairs(' '.join(words[2:]))
    figures = {}
    for program in ('console', 'console-base', 'baseline', 'baseline-cjk', 'console-no-sync'):
        figures[program] = {
            key: median([r[program].get(key) for r in runs.values() if program in r]) for key in ('map_ms', 'rss_kb')
        }
    # The console's captions are Chinese, so the bare window with Chinese captions is its floor.
    def ratio(program, key):
        return median([r[program][key] / r['baseline-cjk'][key] for r in runs.values()
                       if program in r and 'baseline-cjk' in r and r[program].get(key) and r['baseline-cjk'].get(key)])
    for key in ('map_ms', 'rss_kb'):
        figures['ratio_' + key] = ratio('console', key)
        figures['ratio_base_' + key] = ratio('console-base', key)
        figures['ratio_no_sync_' + key] = ratio('console-no-sync', key)
    figures['runs'] = len(runs)
    return figures


def startup_rows(s):
    """The start-up rows: the console against the bare window with Chinese captions."""
    c, cb, b, k = s['console'], s['console-base'], s['baseline'], s['baseline-cjk']
    mib = lambda f: fmt(f['rss_kb'] and f['rss_kb'] / 1024, 1, ' MiB')
    base_map = f"; base console {fmt(cb['map_ms'], 1, ' ms')}, {fmt(s['ratio_base_map_ms'], 2, ' ×')}" if cb['map_ms'] else ''
    base_rss = f"; base console {mib(cb)}, {fmt(s['ratio_base_rss_kb'], 2, ' ×')}" if cb['rss_kb'] else ''
    return [
        ('Start-up: start to window mapped', fmt(c['map_ms'], 1, ' ms'),
         fmt(k['map_ms'], 1, ' ms') + f" (bare window with Chinese captions; Latin captions {fmt(b['map_ms'], 1, ' ms')}{base_map})",
         fmt(s['ratio_map_ms'], 2, ' ×'), '≤ 1.10 × bare Chinese window', verdict(s['ratio_map_ms'], 1.10)),
        ('Start-up: resident memory 1 s after', mib(c),
         mib(k) + f" (bare window with Chinese captions; Latin captions {mib(b)}{base_rss})",
         fmt(s['ratio_rss_kb'], 2, ' ×'), '≤ 1.10 × bare Chinese window', verdict(s['ratio_rss_kb'], 1.10)),
    ]


def startup_only(work):
    """scripts/bench --startup: the start-up rows alone."""
    s = startup(work)
    out = ['## Start-up', '',
           "Where the table above comes from an earlier run, these are the start-up figures that count. "
           f"Run on {datetime.date.today().isoformat()} by `scripts/bench --startup` on {len(os.sched_getaffinity(0))} usable cores: "
           f"the console opening COM1 on relay-sim beside the bare windows, {s['runs']} runs interleaved; medians, "
           "ratios taken run by run, then the median.", '',
           '| figure | relay-console | baseline | ratio | goal | result |', '|---|---|---|---|---|---|']
    out += ['| ' + ' | '.join(row) + ' |' for row in startup_rows(s)]
    n = s['console-no-sync']
    if n['map_ms']:
        out += [f"| Diagnostic: the console with fdatasync() and fsync() made free (`bench-no-sync.so` preloaded; the port "
                f"library's lock file is in {lock_folder_kind()}) | {fmt(n['map_ms'], 1, ' ms')} | | "
                f"{fmt(s['ratio_no_sync_map_ms'], 2, ' ×')} | | |"]
    print('\n'.join(out))


def lock_folder_kind():
    """What holds /run/lock here: on a usual system a tmpfs, where a sync costs nothing."""
    for mount in ('/run/lock', '/run'):
        for line in lines_of('/proc/self/mounts'):
            words = line.split()
            if len(words) > 2 and words[1] == mount:
                return f"{mount}, a {words[2]}"
    return "/run/lock, on the root file system"


def request_times(sim_log):
    times = []
    for line in lines_of(sim_log):
        words = line.split()
        if len(words) > 2 and words[0] == 'rx':
            times.append(float(words[1]))
    return times


def period_figures(times, interval):
    periods = [(b - a) * 1e3 for a, b in zip(times, times[1:])]
    if not periods:
        return {}
    deviations = [abs(p - interval) for p in periods]
    return {
        'polls': len(times),
        'mean_error_ms': statistics.fmean(periods) - interval,
        'p1_ms': quantile(periods, 0.01),
        'p99_ms': quantile(periods, 0.99),
        'p99_dev_ms': quantile(deviations, 0.99),
    }


POLLERS = ('console', 'base', 'floor', 'console-shm', 'floor-noshm', 'mbpoll')


def polling(work, interval):
    runs = []
    for console_out in sorted(glob.glob(os.path.join(work, 'polling', 'console-[0-9]*.txt'))):
        n = re.search(r'console-(\d+)\.txt$', console_out).group(1)
        run = {}
        for who in POLLERS:
            out_name = f'{who}-{n}'
            out = lines_of(os.path.join(work, 'polling', out_name + '.txt'))
            figures = period_figures(request_times(os.path.join(work, 'polling', out_name + '.sim')), interval)
            if out and figures:
                raw = pairs(out[-1])
                cpu_ms = raw['cpu_ms'] if 'cpu_ms' in raw else raw.get('cpu_ns', 0) / 1e6
                figures['cpu_per_poll_ms'] = cpu_ms / figures['polls']
                figures['rss_kb'] = raw.get('rss_kb')
                figures['paints_per_poll'] = raw.get('paints_per_poll')
                figures['painted_pixels_per_poll'] = raw.get('painted_pixels_per_poll')
                run[who] = figures
        for who in POLLERS[1:]:
            if 'console' in run and who in run:
                run['ratio_' + who] = run['console']['cpu_per_poll_ms'] / run[who]['cpu_per_poll_ms']
        if 'console-shm' in run and 'floor' in run:
            run['ratio_shm_floor'] = run['console-shm']['cpu_per_poll_ms'] / run['floor']['cpu_per_poll_ms']
        runs.append(run)
    result = {'runs': len(runs)}
    for who in POLLERS:
        result[who] = {key: median([r[who][key] for r in runs if who in r])
                       for key in ('cpu_per_poll_ms', 'mean_error_ms', 'p1_ms', 'p99_ms', 'p99_dev_ms', 'rss_kb', 'polls',
                                   'paints_per_poll', 'painted_pixels_per_poll')}
    for key in ['ratio_' + who for who in POLLERS[1:]] + ['ratio_shm_floor']:
        result[key] = median([r.get(key) for r in runs])
    return result


def medians_of(work, name):
    runs = [pairs(l) for l in lines_of(os.path.join(work, name))]
    keys = {k for r in runs for k, v in r.items() if isinstance(v, float)}
    figures = {k: median([r[k] for r in runs if isinstance(r.get(k), float)]) for k in keys}
    figures['runs'] = len(runs)
    figures['raw'] = runs
    return figures


def built_commit(folder):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build', folder, 'src.commit')
    commit = (lines_of(path) or ['unknown'])[0]
    return commit[:7]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('work')
    parser.add_argument('--interval', type=float, default=50)
    parser.add_argument('--baud', type=int, default=9600)
    parser.add_argument('--startup-only', action='store_true')
    args = parser.parse_args()
    if args.startup_only:
        startup_only(args.work)
        return
    s = startup(args.work)
    p = polling(args.work, args.interval)
    lat = medians_of(args.work, 'latency.txt')
    lat_base = medians_of(args.work, 'latency-base.txt')
    pixels = (lines_of(os.path.join(args.work, 'pixels.txt')) or [''])[-1]
    noise = medians_of(args.work, 'noise.txt')
    idle = medians_of(args.work, 'idle.txt')
    pc, pp, pb, pf = p['console'], p['mbpoll'], p['base'], p['floor']
    pixel_counts = pairs(pixels)
    pixels_same = bool(pixel_counts) and all(v == 0 for v in pixel_counts.values())
    pixel_text = ' / '.join(f"{k[len('pixels_'):]} {fmt(v, 0) if isinstance(v, float) else v}" for k, v in pixel_counts.items()) or 'n/a'
    ms = lambda v: fmt(v, 3, ' ms')

    rows = startup_rows(s) + [
        (f"Polling {args.interval:g} ms: CPU per poll, against the base commit's console", ms(pc['cpu_per_poll_ms']),
         ms(pb['cpu_per_poll_ms']) + ' (base console)', fmt(p['ratio_base'], 2, ' ×'), '≤ 0.55 × base', verdict(p['ratio_base'], 0.55)),
        ('Polling: CPU per poll, against the floor (QSerialPort exchange, text area and 16 × 16 picture repainted twice per poll)', ms(pc['cpu_per_poll_ms']),
         ms(pf['cpu_per_poll_ms']) + ' (floor)', fmt(p['ratio_floor'], 2, ' ×'), '≤ 1.05 × floor', verdict(p['ratio_floor'], 1.05)),
        ('Polling: the same with MIT-SHM images left on (console / floor without them)', ms(p['console-shm']['cpu_per_poll_ms']),
         ms(p['floor-noshm']['cpu_per_poll_ms']) + f" (console with them / floor {fmt(p['ratio_shm_floor'], 2, ' ×')})",
         f"{fmt(p['ratio_console-shm'], 2, ' ×')} / {fmt(p['ratio_floor-noshm'], 2, ' ×')}", '', ''),
        ('Polling: CPU per poll against mbpoll', ms(pc['cpu_per_poll_ms']), ms(pp['cpu_per_poll_ms']) + ' (mbpoll)',
         fmt(p['ratio_mbpoll'], 2, ' ×'), '', ''),
        ('Polling: widget repaints per poll (pixels)', f"{fmt(pc['paints_per_poll'], 1)} ({fmt(pc['painted_pixels_per_poll'], 0)})",
         f"base console {fmt(pb['paints_per_poll'], 1)} ({fmt(pb['painted_pixels_per_poll'], 0)})", '', '', ''),
        ('Polling: mean period error', fmt(pc['mean_error_ms'], 4, ' ms'), fmt(pp['mean_error_ms'], 3, ' ms') + ' (mbpoll)', '',
         '< 0.01 ms', verdict(pc['mean_error_ms'] and abs(pc['mean_error_ms']), 0.01)),
        ('Polling: period p1 / p99', f"{fmt(pc['p1_ms'], 3)} / {fmt(pc['p99_ms'], 3)} ms", f"{fmt(pp['p1_ms'], 3)} / {fmt(pp['p99_ms'], 3)} ms (mbpoll)", '',
         '', ''),
        ('Polling: p99 of the deviation from the interval', fmt(pc['p99_dev_ms'], 3, ' ms'), fmt(pb['p99_dev_ms'], 3, ' ms') + ' (base console)', '',
         '< 1 ms', verdict(pc['p99_dev_ms'], 1)),
        ('Polling: resident memory at the end', fmt(pc['rss_kb'] and pc['rss_kb'] / 1024, 1, ' MiB'), fmt(pp['rss_kb'] and pp['rss_kb'] / 1024, 1, ' MiB') + ' (mbpoll)', '', '', ''),
        ('Latency (a): click on 单次 to first request byte, median / p99', f"{fmt(lat.get('click_median_ms'), 3)} / {fmt(lat.get('click_p99_ms'), 3)} ms",
         f"{fmt(lat_base.get('click_median_ms'), 3)} / {fmt(lat_base.get('click_p99_ms'), 3)} ms (base console)", '',
         '≤ 0.25 / ≤ 0.5 ms', verdict(lat.get('click_median_ms'), 0.25) + ' / ' + verdict(lat.get('click_p99_ms'), 0.5)),
        ('Latency (b): reply written to dump shown, median / p99', f"{fmt(lat.get('shown_median_ms'), 3)} / {fmt(lat.get('shown_p99_ms'), 3)} ms",
         f"{fmt(lat_base.get('shown_median_ms'), 3)} / {fmt(lat_base.get('shown_p99_ms'), 3)} ms (base console)", '', '', ''),
        (f"Latency (b) less the {fmt(lat.get('gap_ms'), 3)} ms frame gap, median / p99",
         f"{fmt(lat.get('shown_less_gap_median_ms'), 3)} / {fmt(lat.get('shown_less_gap_p99_ms'), 3)} ms", '', '',
         '< 1 / < 3 ms', verdict(lat.get('shown_less_gap_median_ms'), 1) + ' / ' + verdict(lat.get('shown_less_gap_p99_ms'), 3)),
        ('Same pixels as the old widgets: idle / in flight / replied (pixels that differ)', pixel_text, '', '', '0',
         'met' if pixels_same else '**missed**'),
        (f"Noise {fmt(noise.get('noise_bytes') and noise['noise_bytes'] / 1024, 0)} KiB: 10 ms timer lateness, median / p99", f"{fmt(noise.get('late_median_ms'), 2)} / {fmt(noise.get('late_p99_ms'), 2)} ms",
         f"quiet: {fmt(noise.get('quiet_median_ms'), 2)} / {fmt(noise.get('quiet_p99_ms'), 2)} ms", '', 'p99 < 20 ms', verdict(noise.get('late_p99_ms'), 20)),
        ('Noise: worst lateness', fmt(noise.get('late_max_ms'), 1, ' ms'), '', '', '', ''),
        ('Noise: resident memory growth', fmt(noise.get('rss_growth_kb') and noise['rss_growth_kb'] / 1024, 2, ' MiB'), '', '', '< 2 MB',
         verdict(noise.get('rss_growth_kb'), 2e6 / 1024)),
        ('Idle 10 s, port open: wake-ups from the console\'s own code', fmt(idle.get('own_wakes'), 0), '', '', '0', verdict(idle.get('own_wakes'), 0)),
        ('Idle: event-loop wake-ups (all causes) / CPU', f"{fmt(idle.get('wakeups'), 0)} / {fmt(idle.get('cpu_ms'), 1, ' ms')}",
         f"voluntary context switches {fmt(idle.get('voluntary_switches'), 0)}", '', '', ''),
    ]
    out = [
        '# Benchmark results',
        '',
        f"Run on {datetime.date.today().isoformat()}, {os.cpu_count()} cores seen by the process "
        f"({len(os.sched_getaffinity(0))} usable), {args.baud} baud, by `scripts/bench`; the base console is commit {built_commit('bench-base')}, the pixels are compared with commit {built_commit('bench-pixels')}'s widgets. "
        f"Medians over runs: start-up {s['runs']}, polling {p['runs']} × (console, base console, floor, console with MIT-SHM, floor without, mbpoll) interleaved, "
        f"latency {lat['runs']} (and {lat_base['runs']} of the base console), noise {noise['runs']}, idle {idle['runs']}. Ratios are taken run by run, then the median.",
        '',
        '| figure | relay-console | baseline / peer | ratio | goal | result |',
        '|---|---|---|---|---|---|',
    ]
    out += ['| ' + ' | '.join(row) + ' |' for row in rows]
    idle_detail = [r.get('toolkit') for r in idle['raw']]
    own_detail = [r.get('own') for r in idle['raw']]
    out += ['', f"Idle timer, socket and queued-call events by receiver (class:event type; 1 timer, 50 socket, 43 queued call) — console's own: {own_detail}; toolkit: {idle_detail}"]
    painted = [l.split(' ', 1)[1] for l in lines_of(os.path.join(args.work, 'polling', 'console-1.err'))
               if l.startswith('painted ')]
    if painted:
        out += ['', 'Repainted area per poll by widget (first polling run): ' + '; '.join(painted)]
    print('\n'.join(out))


if __name__ == '__main__':
    main()
