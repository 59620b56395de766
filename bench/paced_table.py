#!/usr/bin/env python3
"""The paced-line section of bench/RESULTS.md from bench-paced-line's output (standard input)."""
import re
import statistics
import sys
from collections import defaultdict

LINE = re.compile(r'paced baud (\d+) command "([^"]+)" run (\d+) seconds ([\d.-]+) wire ([\d.]+) exit (\d+) ok (\d) turnaround_ms ([\d.]+)')
CROSS = re.compile(r"paced baud (\d+) least test-with-cross-check ([\d.]+)")
LEAST = {
    "scan 1-249": "249 requests, 3 replies",
    "--address 7 read": "1 exchange",
    "--address 7 status": "2 reads of 2 registers",
    "--address 7 test": "4 x (write, read, write, read)",
    "--address 7 --no-verify on 1": "1 write",
    "libmodbus read 7": "1 exchange",
    "libmodbus write 7": "1 write",
}
# relay-ctl's command beside the plain libmodbus master's for the same exchange.
AGAINST_LIBMODBUS = {"--address 7 read": "libmodbus read 7", "--address 7 --no-verify on 1": "libmodbus write 7"}


def main():
    runs = defaultdict(list)
    cross = {}
    for text in sys.stdin:
        if match := LINE.match(text):
            baud, command, _, seconds, wire, code, ok, turnaround = match.groups()
            runs[(int(baud), command)].append((float(seconds), float(wire), int(code), int(ok), float(turnaround)))
        elif match := CROSS.match(text):
            cross[int(match.group(1))] = float(match.group(2))
    print("## relay-ctl on a paced line")
    print()
    print("`scripts/bench --line`: relay-ctl (release build) against relay-sim (modules 3, 7 and 12) through a relay that hands "
          "each byte on one character time (11 bits) after the line is free, in each direction, so the figures hold the wire's "
          "own time. Wire: the requests and replies at 11 bits a character, 3.5 characters of silence before each request and "
          "each reply (1.75 ms above 19200 baud). With turnaround: an absent address costs the request and the modules' "
          "measured turnaround (the time a module would have had to answer), not only the silence. Medians over the runs; "
          "found: runs in which every module was found / runs.")
    print()
    print("| baud | command | least exchanges | time | wire | ratio | wire with turnaround | ratio | found / exit 0 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (baud, command), results in sorted(runs.items()):
        seconds = statistics.median(r[0] for r in results)
        wire = results[0][1]
        turnaround = statistics.median(r[4] for r in results) / 1000
        with_turnaround = ""
        ratio2 = ""
        if command.startswith("scan"):
            character = 11 / baud
            absent = 246 * (8 * character + turnaround)
            present = 3 * ((8 + 7) * character + 2 * max(3.5 * character, 0.00175))
            with_turnaround = f"{absent + present:.3f} s"
            ratio2 = f"{seconds / (absent + present):.2f} ×"
        ok = sum(r[3] for r in results)
        exits = sum(1 for r in results if r[2] == 0)
        program = "" if command.startswith("libmodbus") else "relay-ctl "
        print(f"| {baud} | `{program}{command}` | {LEAST[command]} | {seconds:.3f} s | {wire:.3f} s | {seconds / wire:.2f} × | "
              f"{with_turnaround} | {ratio2} | {ok}/{len(results)}, {exits}/{len(results)} |")
    medians = {key: statistics.median(r[0] for r in results) for key, results in runs.items()}
    for (baud, command), seconds in sorted(medians.items()):
        if command in AGAINST_LIBMODBUS and (baud, AGAINST_LIBMODBUS[command]) in medians:
            plain = medians[(baud, AGAINST_LIBMODBUS[command])]
            print()
            print(f"At {baud} baud `relay-ctl {command}` takes {seconds:.4f} s, the libmodbus master "
                  f"(bench/libmodbus_master.c) {plain:.4f} s for the same exchange: {seconds / plain:.2f} ×.")
    for baud, seconds in sorted(cross.items()):
        print()
        print(f"At {baud} baud a test that also caught a channel switching another (reading all four channels, two reads, "
              f"after each write) would need {seconds:.3f} s on the wire; `relay-ctl test` reads back only the switched channel.")


if __name__ == "__main__":
    main()
