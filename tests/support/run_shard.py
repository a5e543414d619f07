#!/usr/bin/env python3
"""Runs the unittest cases of the modules named on the command line (as `python3 -m unittest -v`
does), or one shard of them: with KESTRIN_SHARD=i/n it runs every n-th case, starting with the
i-th (1-based), in their order. A long suite then runs as n programs beside each other, each in a
testbed of its own; the cases of a class keep their class set-up in every shard that has one.
The modules are found in the current folder."""
import os
import sys
import unittest


def cases_of(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases_of(item)
        else:
            yield item


def shard_of(text):
    try:
        index, count = (int(part) for part in text.split("/"))
    except ValueError:
        index = count = 0
    if not 1 <= index <= count:
        sys.exit(f"run_shard: KESTRIN_SHARD must be i/n with 1 <= i <= n, not {text!r}")
    return index, count


def main(modules):
    if not modules:
        sys.exit("usage: run_shard.py MODULE...  (KESTRIN_SHARD=i/n runs one shard)")
    sys.path.insert(0, os.getcwd())
    cases = list(cases_of(unittest.defaultTestLoader.loadTestsFromNames(modules)))
    shard = os.environ.get("KESTRIN_SHARD")
    if shard:
        index, count = shard_of(shard)
        cases = cases[index - 1::count]
        print(f"shard {index} of {count}: {len(cases)} cases", flush=True)
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(cases))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
