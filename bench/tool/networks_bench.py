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

The networks ending in "-auto" run the check with -c=auto on an account whose quota skips the
speed test: the certificate from the registration server and the storage client's listing of the
account's folders are part of it (curl adds a GET of the registration server). "dns-silent" names
a REST host the resolver never answers (a lookup waits 5 s): the tool fails with exit code 4, and
curl is one GET of that host, which fails alike.

    testbed/run --quiet -- python3 bench/tool/networks_bench.py BUILD_DIR [ROUNDS] [NETWORK...]

Without NETWORK the first four run; the others when named."""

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

SILENT = "silent.kestrin.example"

# name -> (scenarios, settings)
NETWORKS = {
    "healthy": ((), {}),
    "ipv6-dropped": (("ipv6-dropped",), {}),
    "dns-slow": (("dns-slow",), {}),
    "dns-dead-first": (("dns-dead-first",), {}),
    "dns-slow-auto": (("dns-slow", "small-quota"), {}),
    "dns-dead-first-auto": (("dns-dead-first", "small-quota"), {}),
    "dns-silent": ((), {"dns.timeout": 5}),
}
# The networks run only when named: not part of the default set, whose figures are compared
# across changes.
NAMED_ONLY = ("dns-slow-auto", "dns-dead-first-auto", "dns-silent")


def tool_arguments(network):
    """The tool's arguments and the exit code it ends with on `network`."""
    if network == "dns-silent":
        return ["-u=" + LOGIN, "-t=" + TOKEN, "-h=" + SILENT, "-c=none"], 4
    return ["-u=" + LOGIN, "-t=" + TOKEN, "-h=" + REST, "-c=auto" if network.endswith("-auto") else "-c=none"], 0


def curl_command(network="healthy"):
    bundle = os.environ["KESTRIN_TESTBED_CA_BUNDLE"]
    origin = "Origin: https://portal.kestrin.example"
    common = ["-sS", "-o", "/dev/null", "--max-time", "30", "--cacert", bundle, "-H", origin]
    if network == "dns-silent":
        return ["curl"] + common + ["https://%s/" % SILENT]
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
    if network.endswith("-auto"):
        transfers.append(["https://reg.kestrin.example:443/"])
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
    networks = sys.argv[3:] or [name for name in NETWORKS if name not in NAMED_ONLY]
    tb = Testbed.from_env()
    work = tempfile.mkdtemp(prefix="kestrin-bench-")
    try:
        tool = prepare(build, work)
        for network in networks:
            curl = curl_command(network)
            arguments, expected = tool_arguments(network)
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
                ms, code = timed([tool] + arguments, cwd=folder, env=dict(os.environ, TMPDIR=work))
                if code != expected:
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
