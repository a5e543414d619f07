"""The exit probe (exit_probe.c) for the end-to-end tests: runs a program with it preloaded and
reads what it found. Each program whose main returns writes one line, "<name>: none" when no other
thread of it still ran then, else "<name>: <id>:<thread name> ..."; a program that ends otherwise
(_exit, a signal) writes none. KESTRIN_EXIT_PROBE_LIBRARY names the built probe."""

import os

import source_names

LIBRARY = os.environ.get("KESTRIN_EXIT_PROBE_LIBRARY", "")


# The name the tool gives its name-lookup threads.
LOOKUP_THREAD = source_names.declared_text("src/net/socket_address.h", "kLookupThreadName")
# What the probe names a thread libcurl started (its name resolver's).
CURL_THREAD = "libcurl"


def only_lookups_left(entry):
    """Whether an entry of the report shows no thread of the tool still running but the name
    lookups it stopped waiting for (its own, or libcurl's): the system's resolver cannot be
    stopped, so an interrupted run may leave those behind."""
    return entry == "none" or all(thread.endswith((":" + LOOKUP_THREAD, ":" + CURL_THREAD))
                                  for thread in entry.split())


def check_library():
    if not os.path.isfile(LIBRARY):
        raise AssertionError("KESTRIN_EXIT_PROBE_LIBRARY does not name the built exit probe")


def probed(environment, report):
    """The environment with the probe preloaded, writing its lines to the file `report`. Under
    AddressSanitizer the runtime may then not come first among the libraries."""
    preload = environment.get("LD_PRELOAD", "")
    asan = environment.get("ASAN_OPTIONS", "")
    return dict(environment, KESTRIN_EXIT_PROBE=report, LD_PRELOAD=(LIBRARY + " " + preload).strip(),
                ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")


def take_report(report):
    """The lines written to `report` so far (removed then), as {program name: [what it found]}."""
    if not os.path.exists(report):
        return {}
    with open(report, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    os.unlink(report)
    found = {}
    for line in lines:
        name, _, threads = line.partition(": ")
        found.setdefault(name, []).append(threads)
    return found
