#!/usr/bin/python3
"""The network section of bench/RESULTS.md from bench-network's lines: medians over rounds,
and each gateway beside the pseudo-terminal as a ratio taken round by round."""

import argparse
import os
import statistics
from collections import defaultdict


def parse(path):
    rounds = defaultdict(dict)  # round -> mode -> figures
    with open(path) as lines:
        for line in lines:
            fields = line.split()
            if not fields or fields[0] != "mode":
                continue
            pairs = dict(zip(fields[0::2], fields[1::2]))
            rounds[int(pairs["round"])][pairs["mode"]] = {key: float(value) for key, value in pairs.items()
                                                         if key not in ("mode", "round")}
    return rounds


def median_of(rounds, mode, key):
    return statistics.median(r[mode][key] for r in rounds.values() if mode in r)


def ratio_of(rounds, mode, key):
    return statistics.median(r[mode][key] / r["pty"][key] for r in rounds.values() if mode in r and r["pty"][key] > 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("figures")
    parser.add_argument("--interval", type=int, default=50)
    parser.add_argument("--baud", type=int, default=9600)
    arguments = parser.parse_args()
    rounds = parse(arguments.figures)
    exchanges = int(median_of(rounds, "pty", "exchanges"))
    print("## Network")
    print()
    print(f"Run by `scripts/bench --network` on {len(os.sched_getaffinity(0))} usable cores, {arguments.baud} baud: "
          f"the console's port component against relay-sim on a pseudo-terminal, through `--tcp` (a transparent "
          f"gateway) and through `--tcp --modbus-tcp` (a converting one), all on 127.0.0.1, interleaved over "
          f"{len(rounds)} rounds of {exchanges} round trips and a polling run at {arguments.interval} ms each. "
          "A round trip is Output() to its receive event handled: the simulator's 3.5-character wait before it "
          "answers is in every row, the component's own after the reply in the pty and tcp:// rows (a Modbus TCP "
          "reply ends at its header's length); on the pseudo-terminal, which hands bytes on at once, the next "
          "request also waits out its own wire time and the silence, as it would on a real line. Medians over "
          "rounds; ratios against the pseudo-terminal taken round by round.")
    print()
    print("| figure | pseudo-terminal | tcp:// | ratio | modbus-tcp:// | ratio |")
    print("|---|---|---|---|---|---|")
    for key, name, unit, scale in (("median_ms", "Round trip, median", "ms", 1),
                                   ("p99_ms", "Round trip, p99", "ms", 1),
                                   ("cpu_us_per_poll", f"Polling {arguments.interval} ms: CPU per poll", "ms", 1e-3)):
        cells = [f"{median_of(rounds, 'pty', key) * scale:.3f} {unit}"]
        for mode in ("tcp", "modbus-tcp"):
            cells += [f"{median_of(rounds, mode, key) * scale:.3f} {unit}", f"{ratio_of(rounds, mode, key):.2f} ×"]
        print(f"| {name} | " + " | ".join(cells) + " |")
    polls = " / ".join(f"{int(median_of(rounds, mode, 'polls'))}" for mode in ("pty", "tcp", "modbus-tcp"))
    print(f"| Polls answered in each run (pty / tcp / modbus-tcp) | {polls} |  |  |  |  |")


if __name__ == "__main__":
    main()
