#!/usr/bin/env python3
"""The tool's whole check through a proxy pool whose first node drops every packet
(proxy-drop.kestrin.example: 127.0.0.8, then the proxy's 127.0.0.20) against the same check
through the healthy node alone (proxy.kestrin.example), alternately, ROUNDS times each, with
-c=none and with -c=auto (the storage opened; scenario small-quota, so no speed test), inside the
testbed. Prints the median wall times, their difference and their ratio (pool / healthy), and the
connection attempts the pool runs made at the dead node.

    testbed/run --quiet -- python3 bench/tool/proxy_pool_bench.py BUILD_DIR [ROUNDS]"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tool_bench  # noqa: E402  (the tool's set-up beside the testbed)

from kestrin_testbed.client import Testbed  # noqa: E402

LOGIN = "user@kestrin.example"
TOKEN = "kestrin-registration-token-0001"
REST = "api.kestrin.example"
PROXY_PORT = 3128


def run_once(tool, work, index, proxy, mode):
    folder = os.path.join(work, "run%d" % index)
    os.makedirs(folder)
    start = time.monotonic()
    done = subprocess.run([tool, "-u=" + LOGIN, "-t=" + TOKEN, "-h=" + REST, "-x=%s:%d" % (proxy, PROXY_PORT),
                           "-c=" + mode], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=dict(os.environ, TMPDIR=work))
    spent = (time.monotonic() - start) * 1000
    shutil.rmtree(folder, ignore_errors=True)
    if done.returncode != 0:
        raise SystemExit("kestrin_tool -x=%s -c=%s ended with %d" % (proxy, mode, done.returncode))
    return spent


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tb = Testbed.from_env()
    if not tb.info.get("firewall"):
        raise SystemExit("the testbed drops no packets here (nft is not installed)")
    tb.scenario("small-quota")
    work = tempfile.mkdtemp(prefix="kestrin-bench-")
    try:
        tool = tool_bench.prepare(build, work)
        index = 0
        for mode in ("none", "auto"):
            pool_ms, healthy_ms = [], []
            attempts = []
            for _ in range(rounds):
                before = len(tb.drop_connects(PROXY_PORT))
                pool_ms.append(run_once(tool, work, index, "proxy-drop.kestrin.example", mode))
                attempts.append(len(tb.drop_connects(PROXY_PORT)) - before)
                healthy_ms.append(run_once(tool, work, index + 1, "proxy.kestrin.example", mode))
                index += 2
            pool, healthy = statistics.median(pool_ms), statistics.median(healthy_ms)
            print("whole check (-c=%s) through the proxy, median of %d rounds:" % (mode, rounds))
            print("  pool, first node dropping %8.1f ms" % pool)
            print("  healthy node alone        %8.1f ms" % healthy)
            print("  difference                %8.1f ms" % (pool - healthy))
            print("  ratio pool/healthy        %8.2f" % (pool / healthy))
            print("  attempts at the dead node per run: %s" % attempts)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
