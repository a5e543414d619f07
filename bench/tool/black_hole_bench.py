#!/usr/bin/env python3
"""The whole check (-u, -t: with the speed test) on a storage link whose large packets the
machine's own filter drops (the output hook: the kernel counts them as not sent), direct and
through the testbed's proxy, the storage server dropping a half request after IDLE seconds, the
stall time the tool's own (60 s). Each build given runs in turn, ROUNDS times. Prints each run's
wall time, the time from the start of its write phase to its end, and its first error line; then,
for each build and way, the longest of those times against the speed test's bound: its write
phase's minute plus the stall time.

    testbed/run --quiet -- python3 bench/tool/black_hole_bench.py [--rounds N] [--idle S] BUILD_DIR...

A build directory holds bin/ (the tool and the storage libraries) and resources/kestrin_tool.msg,
as tool_bench.py takes it; give an older build's copy to compare before and after."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tool_bench  # noqa: E402  (the tool's copy with the testbed's CA bundle)
from kestrin_testbed.client import Testbed  # noqa: E402

LOGIN = "user@kestrin.example"
TOKEN = "kestrin-registration-token-0001"
WAYS = {"direct": [], "proxy": ["-x=proxy.kestrin.example:3128"]}
WRITE_PHASE_S = 60
STALL_S = 60
BOUND_S = WRITE_PHASE_S + STALL_S


def run_once(tool, work, way):
    """The run's wall time, the time from "Starting writing test..." on its standard output to its
    end (None without that line), its exit code and its first error line."""
    run_dir = tempfile.mkdtemp(dir=work)
    errors = os.path.join(run_dir, "stderr.txt")
    started = time.monotonic()
    writing = None
    lines = []
    with open(errors, "w") as err:
        child = subprocess.Popen([tool, "-u=" + LOGIN, "-t=" + TOKEN, "-h=api.kestrin.example"] + WAYS[way],
                                 cwd=run_dir, stdout=subprocess.PIPE, stderr=err, text=True, errors="replace")
        for line in child.stdout:
            lines.append(line)
            if writing is None and line.startswith("Starting writing test..."):
                writing = time.monotonic()
        code = child.wait()
    ended = time.monotonic()
    with open(errors, encoding="utf-8", errors="replace") as err:
        lines += err.read().splitlines()
    first = next((line.rstrip() for line in lines if line.startswith("Error 0x")), "(no error)")
    shutil.rmtree(run_dir)
    return ended - started, None if writing is None else ended - writing, code, first


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=float, default=30)
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    tb = Testbed.from_env()
    work = tempfile.mkdtemp(prefix="black-hole-bench.")
    try:
        tools = {}
        for build in args.builds:
            tools[build] = tool_bench.prepare(os.path.abspath(build), tempfile.mkdtemp(dir=work))
        phases = {}
        for round_ in range(1, args.rounds + 1):
            for way in WAYS:
                for build, tool in tools.items():
                    tb.reset()
                    tb.set({"net.drop_large": ["127.0.0.13:443"], "net.drop_large_over": 16384,
                            "net.drop_large_hook": "output", "storage.idle_timeout": args.idle})
                    load = os.getloadavg()[0]
                    wall, phase, code, first = run_once(tool, work, way)
                    phases.setdefault((build, way), []).append(phase)
                    print("round %d %-6s %s: wall %.1f s, from the write phase on %s, exit %d, load %.1f: %s"
                          % (round_, way, build, wall, "%.1f s" % phase if phase is not None else "-", code, load,
                             first), flush=True)
        print("the speed test's bound: the write phase's %d s plus the stall time's %d s = %d s"
              % (WRITE_PHASE_S, STALL_S, BOUND_S))
        for (build, way), times in phases.items():
            known = [t for t in times if t is not None]
            within = sum(1 for t in known if t <= BOUND_S)
            print("%s, %s: longest %s, within the bound in %d of %d runs"
                  % (build, way, "%.1f s" % max(known) if known else "-", within, len(times)))
    finally:
        tb.reset()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
