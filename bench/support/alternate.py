#!/usr/bin/env python3
"""Runs commands in turn, ours and the peer's alternating run by run, so
that a shared machine's load falls on both alike; prints each command's
median and mean wall time, and, with --memory, the peak of the summed
resident memory (RSS and PSS) of the command's whole process tree, sampled
every few milliseconds. Writes the figures as JSON when asked.

  alternate.py [--runs N] [--warmup N] [--memory] [--json FILE] \
      NAME 'COMMAND' NAME 'COMMAND' ...

A COMMAND is run by /bin/sh; its output is discarded; a non-zero status
fails the bench.
"""
import json
import os
import statistics
import subprocess
import sys
import time


def tree(root):
    """The pids of root and all its descendants, from /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def memory(pids):
    """Summed RSS and PSS in kB of the processes given (gone ones count 0)."""
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def run(command, sample):
    start = time.perf_counter()
    p = subprocess.Popen(["/bin/sh", "-c", command], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    peak = (0, 0)
    if sample:
        while p.poll() is None:
            rss, pss = memory(tree(p.pid))
            peak = (max(peak[0], rss), max(peak[1], pss))
            time.sleep(0.003)
    status = p.wait()
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"alternate.py: {command!r} failed with status {status}")
    return wall, peak


def main(argv):
    runs, warmup, sample, out = 10, 1, False, None
    while argv and argv[0].startswith("--"):
        opt = argv.pop(0)
        if opt == "--runs":
            runs = int(argv.pop(0))
        elif opt == "--warmup":
            warmup = int(argv.pop(0))
        elif opt == "--memory":
            sample = True
        elif opt == "--json":
            out = argv.pop(0)
        else:
            sys.exit(f"alternate.py: unknown option {opt}")
    if len(argv) < 2 or len(argv) % 2:
        sys.exit(__doc__)
    commands = list(zip(argv[0::2], argv[1::2]))
    for _ in range(warmup):
        for _, command in commands:
            run(command, False)
    times = {name: [] for name, _ in commands}
    peaks = {name: [] for name, _ in commands}
    for _ in range(runs):
        for name, command in commands:
            wall, peak = run(command, sample)
            times[name].append(wall)
            peaks[name].append(peak)
    result = {}
    for name, _ in commands:
        t = times[name]
        result[name] = {
            "median": statistics.median(t),
            "mean": statistics.fmean(t),
            "stdev": statistics.stdev(t) if len(t) > 1 else 0.0,
            "times": t,
        }
        line = f"{name:>12}: median {result[name]['median'] * 1000:8.1f} ms, " \
               f"mean {result[name]['mean'] * 1000:8.1f} ms +- {result[name]['stdev'] * 1000:.1f}"
        if sample:
            rss = max(p[0] for p in peaks[name]) / 1024
            pss = max(p[1] for p in peaks[name]) / 1024
            result[name]["peak_rss_mb"] = rss
            result[name]["peak_pss_mb"] = pss
            line += f", peak summed RSS {rss:.0f} MB, PSS {pss:.0f} MB"
        print(line)
    if out:
        with open(out, "w") as f:
            json.dump(result, f)


if __name__ == "__main__":
    main(sys.argv[1:])
