#!/usr/bin/env python3
"""The tool's whole check (-c=none) on networks that half work, against one run of the curl
command making the same requests, inside the testbed: the healthy network; every server's IPv6
address dropped (IPv4 fine); every answer of the resolver 3 s late; a first resolver that never
answers. For each network the two run in turn, ROUNDS times each; printed are the median wall
times and their ratio (tool / curl).

The curl side is one process making the check's requests side by side (--parallel): the regional
server, the token exchange, the host list, an HTTPS GET of the rpc server and the REST host, and
an HTTPS GET of the storage and backup servers standing for their TCP checks. It looks each name
up once, all at once, as a single program that knew every name at the start would.

    testbed/run --quiet -- python3 bench/tool/networks_bench.py BUILD_DIR [ROUNDS] [NETWORK...]"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from kestrin_testbed.client import Testbed

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tool_bench import LOGIN, REST, TOKEN, prepare  # noqa: E402

# name -> (scenarios, settings)
NETWORKS = {
    "healthy": ((), {}),
    "ipv6-dropped": (("ipv6-dropped",), {}),
    "dns-slow": (("dns-slow",), {}),
    "dns-dead-first": (("dns-dead-first",), {}),
}


def curl_command():
    bundle = os.environ["KESTRIN_TESTBED_CA_BUNDLE"]
    origin = "Origin: https://portal.kestrin.example"
    common = ["-sS", "-o", "/dev/null", "--max-time", "30", "--cacert", bundle, "-H", origin]
    login = LOGIN.replace("@", "%40")
    transfers = [
        ["https://%s/api/1/accounts/?login=%s" % (REST, login)],
        ["-H", "Content-Type: application/x-www-form-urlencoded", "--data-raw",
         "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + TOKEN,
         "https://dc1.kestrin.example/api/2/idp/token"],
        ["-X", "POST", "-H", "Content-Length: 0", "https://dc1.kestrin.example/api/1/users/self/hosts"],
        ["https://rpc.kestrin.example:443/"],
        ["https://%s:443/" % REST],
        ["https://storage.kestrin.example:443/"],
        ["https://backup.kestrin.example:443/"],
    ]
    command = ["curl", "--parallel", "--parallel-immediate"]
    for i, transfer in enumerate(transfers):
        command += (["--next"] if i else []) + common + transfer
    return command


def timed(command, **kwargs):
    start = time.monotonic()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return (time.monotonic() - start) * 1000, done.returncode


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    networks = sys.argv[3:] or list(NETWORKS)
    tb = Testbed.from_env()
    work = tempfile.mkdtemp(prefix="kestrin-bench-")
    try:
        tool = prepare(build, work)
        curl = curl_command()
        for network in networks:
            scenarios, settings = NETWORKS[network]
            tb.reset()
            if scenarios:
                tb.scenario(*scenarios)
            if settings:
                tb.set(settings)
            tool_ms, curl_ms = [], []
            for i in range(rounds):
                folder = os.path.join(work, "%s-%d" % (network, i))
                os.makedirs(folder)
                ms, code = timed([tool, "-u=" + LOGIN, "-t=" + TOKEN, "-h=" + REST, "-c=none"], cwd=folder,
                                 env=dict(os.environ, TMPDIR=work))
                if code != 0:
                    raise SystemExit("kestrin_tool ended with %d on %s" % (code, network))
                tool_ms.append(ms)
                curl_ms.append(timed(curl)[0])
            tool_median, curl_median = statistics.median(tool_ms), statistics.median(curl_ms)
            print("%-15s kestrin_tool %8.1f ms  curl %8.1f ms  ratio %6.2f  (tool runs: %s)"
                  % (network, tool_median, curl_median, tool_median / curl_median,
                     ", ".join("%.0f" % ms for ms in tool_ms)), flush=True)
    finally:
        tb.reset()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
