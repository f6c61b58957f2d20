#!/usr/bin/env python3
"""Starts the program and the bare window alternately in bench mode and reports medians and ratios.

Usage: drive.py <velmora> <bare_window> <repetitions>
Start-up ends at the first command the page itself sends: for the program that is the interface's
bundle loaded and running, for the bare window its page's first message. It is taken two ways:
from spawning the process to its "bench-result" line (outside), and the program's own time from
its start to that command (inside). A run that reports no command, or an error, ends the script
with status 1 and no figures.
Composer present: the program's start until the composer's text box is in its page, against the
bare window's first answer (its start-up); then both stay idle for IDLE_S seconds and the private
memory (clean and dirty pages) of the process and its web processes is read.
"""
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

IDLE_S = 5.0


def descendants(root):
    """The process `root` and every process below it."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def private_kib(root):
    """Private (clean and dirty) and private dirty memory of `root` and every process below it.
    Clean pages of a library count as private only while no other process maps them: another
    WebKit program running on the machine moves some 40-60 MiB of WebKit's code pages from the
    private figure to the shared one. The dirty pages (the processes' own heaps) do not move."""
    total = dirty = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        total += int(line.split()[1])
                    if line.startswith("Private_Dirty:"):
                        dirty += int(line.split()[1])
        except OSError:
            pass
    return total, dirty


def closed_gateway_profile():
    """A test profile whose gateway is a closed loopback port, so that nothing the interface asks
    of the gateway at start (its configuration, the account) leaves the machine."""
    path = os.path.join(os.environ["HOME"], "closed-gateway-profile.json")
    if not os.path.exists(path):
        with open(path, "w") as f:
            json.dump({"interface": {"gateway_base": "http://127.0.0.1:9", "user_intro_completed": True}}, f)
    return path


def run_once(binary, mode, timeout=60.0):
    env = dict(os.environ, VELMORA_BENCH=mode, VELMORA_TEST_QUORVEL_PROFILE=closed_gateway_profile(), no_proxy="*")
    keep = mode == "composer"
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    result = None
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout] and None, daemon=True).start()

    def parse(line, prefix):
        head, _, tail = line[len(prefix):].rpartition(" since_start_ms=")
        out = json.loads(head)
        out["outside_ms"] = (time.monotonic() - start) * 1000
        out["inside_ms"] = float(tail)
        return out

    def first(prefix, until):
        """The first line printed before `until` that starts with `prefix`, parsed; None when none."""
        while time.monotonic() < until:
            try:
                line = lines.get(timeout=max(0.01, until - time.monotonic()))
            except queue.Empty:
                return None
            if line.startswith(prefix):
                return parse(line, prefix)
        return None

    try:
        result = first("bench-result ", start + timeout)
        if keep and result is not None:
            idle_end = time.monotonic() + IDLE_S
            # The interface taking the first screen over (a build without one reports none: its
            # composer is the interface's own from the start).
            result["interface_outside_ms"], result["interface_inside_ms"] = result["outside_ms"], result["inside_ms"]
            live = first("bench-interface ", idle_end)
            if live is not None:
                result["interface_outside_ms"], result["interface_inside_ms"] = live["outside_ms"], live["inside_ms"]
            time.sleep(max(0.0, idle_end - time.monotonic()))
            result["private_kib"], result["private_dirty_kib"] = private_kib(proc.pid)
            proc.kill()
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if result is None:
        sys.exit(f"{binary} ({mode}) printed no result")
    if result.get("error") or (mode == "startup" and not result.get("first_command")) or (keep and not result.get("private_kib")):
        sys.exit(f"{binary} ({mode}) did not do the work: {result}")
    return result


def main():
    velmora, bare, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    subjects = {"program": velmora, "bare": bare}
    # BEFORE=<another build>: that build runs in the same loop, each subject in turn.
    if os.environ.get("BEFORE"):
        subjects = {"program": velmora, "before": os.environ["BEFORE"], "bare": bare}
    # SUBJECTS="name=path,...": more programs (or scripts that start one) in the same loop.
    for item in filter(None, os.environ.get("SUBJECTS", "").split(",")):
        name, _, path = item.partition("=")
        subjects = {**{k: v for k, v in subjects.items() if k != "bare"}, name: path, "bare": bare}
    modes = os.environ.get("MODES", "composer,startup,roundtrip").split(",")
    # One unmeasured start each: caches, data folders and fonts are warm for every measured run.
    for name, binary in subjects.items():
        print(f"{name}: first command {run_once(binary, 'startup')['first_command']}")
    startup = {name: [] for name in subjects}
    roundtrip = {name: [] for name in subjects}
    composer = {name: [] for name in subjects}
    tables = {"composer": composer, "startup": startup, "roundtrip": roundtrip}
    for _ in range(reps):
        for mode in modes:
            for name, binary in subjects.items():
                tables[mode][name].append(run_once(binary, mode))

    def med(rows, key):
        return statistics.median(r[key] for r in rows)

    def span(rows, key):
        xs = [r[key] for r in rows]
        return f"{min(xs):.0f}-{max(xs):.0f}"

    print(f"{reps} runs each, medians (ratio to the bare window; min-max of each side below)")
    names = [n for n in subjects if n != "bare"]
    print(f"{'':44}" + "".join(f"{n:>12}" for n in names) + f"{'bare':>12}" + "".join(f"{n + '/bare':>14}" for n in names))
    lines = [
        ("start-up to first command, outside (ms)", startup, "outside_ms", "outside_ms"),
        ("start-up to first command, inside (ms)", startup, "inside_ms", "inside_ms"),
        ("round trip, median of blocks (us)", roundtrip, "median_us", "median_us"),
        ("round trip, mean (us)", roundtrip, "mean_us", "mean_us"),
        ("composer present, outside (ms)", composer, "outside_ms", "outside_ms"),
        ("composer present, inside (ms)", composer, "inside_ms", "inside_ms"),
        ("interface's own composer, outside (ms)", composer, "interface_outside_ms", "outside_ms"),
        ("interface's own composer, inside (ms)", composer, "interface_inside_ms", "inside_ms"),
        (f"private memory after {IDLE_S:.0f} s idle (MiB)", composer, "private_mib", "private_mib"),
        ("  of it dirty (MiB)", composer, "private_dirty_mib", "private_dirty_mib"),
    ]
    for rows in composer.values():
        for r in rows:
            r["private_mib"] = r["private_kib"] / 1024
            r["private_dirty_mib"] = r["private_dirty_kib"] / 1024
    for label, table, key, bare_key in lines:
        if not table["bare"]:
            continue
        b = med(table["bare"], bare_key)
        vals = [med(table[n], key) for n in names]
        print(f"{label:44}" + "".join(f"{v:12.1f}" for v in vals) + f"{b:12.1f}" + "".join(f"{v / b:14.2f}" for v in vals))
        print(f"{'':44}" + "".join(f"{span(table[n], key):>12}" for n in names) + f"{span(table['bare'], bare_key):>12}")
    print("targets: start-up ratio <= 1.3, round-trip ratio <= 1.2, composer present and idle memory <= 1.2")


if __name__ == "__main__":
    main()
