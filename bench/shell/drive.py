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
import statistics
import subprocess
import sys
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
    total = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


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
    try:
        for line in proc.stdout:
            if line.startswith("bench-result "):
                outside_ms = (time.monotonic() - start) * 1000
                head, _, tail = line[len("bench-result "):].rpartition(" since_start_ms=")
                result = json.loads(head)
                result["outside_ms"] = outside_ms
                result["inside_ms"] = float(tail)
                break
        if keep and result is not None:
            time.sleep(IDLE_S)
            result["private_kib"] = private_kib(proc.pid)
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
    # One unmeasured start each: caches, data folders and fonts are warm for every measured run.
    for name, binary in subjects.items():
        print(f"{name}: first command {run_once(binary, 'startup')['first_command']}")
    startup = {name: [] for name in subjects}
    roundtrip = {name: [] for name in subjects}
    composer = {name: [] for name in subjects}
    for _ in range(reps):
        for name, binary in subjects.items():
            composer[name].append(run_once(binary, "composer"))
        for name, binary in subjects.items():
            startup[name].append(run_once(binary, "startup"))
        for name, binary in subjects.items():
            roundtrip[name].append(run_once(binary, "roundtrip"))

    def med(rows, key):
        return statistics.median(r[key] for r in rows)

    print(f"{reps} runs each, medians")
    print(f"{'':34}{'program':>12}{'bare':>12}{'ratio':>8}")
    lines = [
        ("start-up to first command, outside (ms)", startup, "outside_ms"),
        ("start-up to first command, inside (ms)", startup, "inside_ms"),
        ("round trip, median of blocks (us)", roundtrip, "median_us"),
        ("round trip, mean (us)", roundtrip, "mean_us"),
        ("composer present, outside (ms)", composer, "outside_ms"),
        ("composer present, inside (ms)", composer, "inside_ms"),
        (f"private memory after {IDLE_S:.0f} s idle (MiB)", composer, "private_mib"),
    ]
    for rows in composer.values():
        for r in rows:
            r["private_mib"] = r["private_kib"] / 1024
    for label, table, key in lines:
        p, b = med(table["program"], key), med(table["bare"], key)
        print(f"{label:34}{p:12.1f}{b:12.1f}{p / b:8.2f}")
    print("targets: start-up ratio <= 1.3, round-trip ratio <= 1.2, composer present and idle memory <= 1.2")


if __name__ == "__main__":
    main()
