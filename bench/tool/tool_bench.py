#!/usr/bin/env python3
"""The tool's whole check with -c=none against the same work done by curl_check.sh (curl and
bash's TCP connect), alternately, ROUNDS times each, inside the testbed. Prints the median wall
times, their ratio (tool / script) and where the tool's time goes by step, read from the time
stamps of its event log.

    testbed/run --quiet -- python3 bench/tool/tool_bench.py BUILD_DIR [ROUNDS]"""

import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
LOGIN = "user@kestrin.example"
TOKEN = "kestrin-registration-token-0001"
REST = "api.kestrin.example"

# Step boundaries: the first line of the event log that starts with each text.
STEPS = [
    ("start-up, logging set-up", None),
    ("storage runtime, CA bundle, regional server", "DC: "),
    ("token, host list, first HTTPS check", "Check connection to "),
    ("other HTTPS checks", "Check for "),
    ("TCP checks", "Certificate checks are skipped"),
]
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d):(\d{3})([+-]\d\d:\d\d) ")


def prepare(build, work):
    tool_dir = os.path.join(work, "tool")
    os.makedirs(tool_dir)
    for name in os.listdir(os.path.join(build, "bin")):
        if name == "kestrin_tool" or (name.startswith("lib") and name.endswith(".so")):
            shutil.copy2(os.path.join(build, "bin", name), tool_dir)
    pack = os.path.join(SOURCE, "tools", "pack_archive.py")
    archive = os.path.join(work, "archive.zip")
    subprocess.run([sys.executable, pack, "--output", archive,
                    "kestrin_tool.msg=" + os.path.join(build, "resources", "kestrin_tool.msg"),
                    "resource.xml=" + os.path.join(SOURCE, "resources", "resource.xml"),
                    "cert_bundle.pem=" + os.environ["KESTRIN_TESTBED_CA_BUNDLE"]], check=True)
    subprocess.run([sys.executable, pack, "--install", archive, "--dat",
                    os.path.join(tool_dir, "kestrin_tool.dat")], check=True)
    return os.path.join(tool_dir, "kestrin_tool")


def stamp_seconds(line):
    match = STAMP.match(line)
    if not match:
        return None
    moment = datetime.datetime.fromisoformat(match.group(1) + "." + match.group(2) + "000" + match.group(3))
    return moment.timestamp()


def steps_of(log_text, spawned):
    times = {}
    first = None
    for line in log_text.splitlines():
        seconds = stamp_seconds(line)
        if seconds is None:
            continue
        if first is None:
            first = seconds
        message = line.split(": ", 1)[1] if ": " in line else ""
        for name, text in STEPS[1:]:
            if name not in times and message.startswith(text):
                times[name] = seconds
    marks = [spawned, first] + [times.get(name) for name, _ in STEPS[1:]]
    if any(m is None for m in marks):
        return None
    return {name: (marks[i + 1] - marks[i]) * 1000 for i, (name, _) in enumerate(STEPS)}


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = tempfile.mkdtemp(prefix="kestrin-bench-")
    try:
        tool = prepare(build, work)
        tool_ms, script_ms, steps = [], [], []
        for i in range(rounds):
            folder = os.path.join(work, "run%d" % i)
            os.makedirs(folder)
            spawned = time.time()
            start = time.monotonic()
            done = subprocess.run([tool, "-u=" + LOGIN, "-t=" + TOKEN, "-h=" + REST, "-c=none"], cwd=folder,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=work))
            tool_ms.append((time.monotonic() - start) * 1000)
            if done.returncode != 0:
                raise SystemExit("kestrin_tool ended with %d" % done.returncode)
            with open(os.path.join(folder, "cvt_event.log"), encoding="utf-8", errors="replace") as f:
                split = steps_of(f.read(), spawned)
            if split:
                steps.append(split)

            start = time.monotonic()
            done = subprocess.run([os.path.join(HERE, "curl_check.sh"), LOGIN, TOKEN, REST],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            script_ms.append((time.monotonic() - start) * 1000)
            if done.returncode != 0:
                raise SystemExit("curl_check.sh ended with %d" % done.returncode)

        tool_median, script_median = statistics.median(tool_ms), statistics.median(script_ms)
        print("whole check (-c=none), median of %d rounds:" % rounds)
        print("  kestrin_tool      %8.1f ms" % tool_median)
        print("  curl + bash TCP   %8.1f ms" % script_median)
        print("  ratio tool/script %8.2f" % (tool_median / script_median))
        if steps:
            print("kestrin_tool by step (median ms):")
            for name, _ in STEPS:
                print("  %-44s %8.1f" % (name, statistics.median(s[name] for s in steps)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
