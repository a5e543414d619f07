#!/usr/bin/env python3
"""Tests of the layering check on a small tree of its own: each uphill include or link fails it,
whatever form it takes, and a tree that runs downhill passes; inside a folder, units that depend on
themselves through others fail it, and units that stand in levels pass."""
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / 'scripts' / 'check-layering'

# A tree that keeps the layering: core includes platform, storage_libs its own and storage_abi.
DOWNHILL = {
    'src/platform/fd.h': '#pragma once\n',
    'src/core/error.h': '#pragma once\n#include "platform/fd.h"\n#include <vector>\n',
    'src/core/error.cc': '#include "core/error.h"\n#include "../platform/fd.h"\n#include "error.h"\n',
    'src/registry/key.h': '#pragma once\n#include "core/error.h"\n',
    'src/core/CMakeLists.txt': 'kestrin_glob_library(kestrin_core DEPS kestrin_platform) # kestrin_file)\n',
    'src/registry/CMakeLists.txt': 'kestrin_glob_library(kestrin_registry DEPS kestrin_core)\n',
    'storage_libs/include/storage_abi/abi.h': '#pragma once\n',
    'storage_libs/common/codes.h': '#pragma once\n#include "storage_abi/abi.h"\n',
    'storage_libs/vessa3/dir.c': '#include "common/codes.h"\n#include <storage_abi/abi.h>\n',
    'storage_libs/CMakeLists.txt': 'target_link_libraries(vessa3 PUBLIC kestrin_storage_headers)\n',
}


def run(extra):
    """Runs the check over the downhill tree with `extra` appended to its files (or written as new
    ones)."""
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        (root / 'scripts').mkdir()
        shutil.copy(SCRIPT, root / 'scripts' / 'check-layering')
        for name, text in DOWNHILL.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        for name, text in extra.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text((root / name).read_text() + text if (root / name).exists() else text)
        r = subprocess.run([sys.executable, str(root / 'scripts' / 'check-layering')], capture_output=True,
                           text=True)
        return r.returncode, r.stdout


class LayeringCheck(unittest.TestCase):
    def test_downhill_tree_passes(self):
        code, out = run({})
        self.assertEqual(code, 0, out)

    def test_each_uphill_form_fails(self):
        cases = [
            ('plain include', 'src/core/error.cc', '#include "registry/key.h"\n', 'src/core/error.cc:4'),
            ('angle brackets and blanks', 'src/core/error.cc', '#  include < registry/key.h >\n',
             'src/core/error.cc:4'),
            ('relative path', 'src/core/error.cc', '#include "../registry/key.h"\n', 'src/core/error.cc:4'),
            ('path through its own folder', 'src/core/error.cc', '#include "core/../registry/key.h"\n',
             'src/core/error.cc:4'),
            ('comment before the name', 'src/core/error.cc', '#include /* x */ "registry/key.h"\n',
             'src/core/error.cc:4'),
            ('macro include', 'src/core/error.cc', '#include SOME_HEADER\n', 'cannot read'),
            ('storage C file into src', 'storage_libs/vessa3/dir.c', '#include "../../src/core/error.h"\n',
             'storage_libs/vessa3/dir.c:3'),
            ('storage C file by layer name', 'storage_libs/vessa3/dir.c', '#include "core/error.h"\n',
             'storage_libs/vessa3/dir.c:3'),
            ('uphill library link', 'src/core/CMakeLists.txt',
             'target_link_libraries(kestrin_core PUBLIC kestrin_registry)\n', 'kestrin_core links kestrin_registry'),
            ('uphill link of a plain library', 'src/core/CMakeLists.txt',
             'kestrin_library(kestrin_core2 SOURCES a.cc DEPS kestrin_registry)\n', 'links kestrin_registry'),
            ('link spread over lines with a comment', 'src/core/CMakeLists.txt',
             'target_link_libraries(kestrin_core # (\n  PRIVATE kestrin_registry)\n', 'links kestrin_registry'),
            ('storage library linking src', 'storage_libs/CMakeLists.txt',
             'target_link_libraries(vessa3 PRIVATE kestrin_core)\n', 'storage_libs links kestrin_core'),
        ]
        for what, name, text, expected in cases:
            with self.subTest(what):
                code, out = run({name: text})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)


# Units of registry/ that stand in levels: key (key.h with key.cc) at the bottom, value above it,
# sync/key (a header of a subfolder, a unit of its own despite its name) above value, and access
# on top using them all, through each form of include.
LEVEL_UNITS = {
    'src/registry/key.h': '#pragma once\n#include "core/error.h"\n',
    'src/registry/key.cc': '#include "registry/key.h"\n',
    'src/registry/value.h': '#pragma once\n#include "key.h"\n',
    'src/registry/value.cc': '#include "registry/value.h"\n#include "registry/key.h"\n',
    'src/registry/sync/key.h': '#pragma once\n#include "../value.h"\n',
    'src/registry/access.cc': '#include "registry/sync/key.h"\n#include "registry/value.h"\n',
}


class UnitLevels(unittest.TestCase):
    def test_level_units_pass(self):
        code, out = run(LEVEL_UNITS)
        self.assertEqual(code, 0, out)
        self.assertIn('the units of each folder stand in levels', out)

    def test_each_knot_fails_with_its_units(self):
        # (what, files added to the level units, the units of each knot the check must name)
        cases = [
            ('a header includes its user', {'src/registry/key.h': '#include "registry/value.h"\n'},
             [['key', 'value']]),
            ('a source includes its user', {'src/registry/key.cc': '#include "registry/value.h"\n'},
             [['key', 'value']]),
            ('through a subfolder by a relative path', {'src/registry/key.cc': '#include "sync/key.h"\n'},
             [['key', 'sync/key', 'value']]),
            ('a header without a source is a unit', {
                'src/registry/types.h': '#pragma once\n#include "registry/key.h"\n',
                'src/registry/key.cc': '#include "types.h"\n'}, [['key', 'types']]),
            ('a source without a header is a unit', {
                'src/registry/main.cc': '#include "registry/key.h"\n',
                'src/registry/key.cc': '#include "main.cc"\n'}, [['key', 'main']]),
            ('two knots, each on a line', {
                'src/registry/key.cc': '#include "registry/value.h"\n',
                'src/registry/a.h': '#pragma once\n', 'src/registry/a.cc': '#include "registry/b.h"\n',
                'src/registry/b.h': '#pragma once\n#include "registry/a.h"\n'}, [['a', 'b'], ['key', 'value']]),
            ('a knot in another folder', {
                'src/core/error.cc': '#include "core/text.h"\n',
                'src/core/text.h': '#pragma once\n#include "core/error.h"\n'}, [['error', 'text']]),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                code, out = run({**LEVEL_UNITS, **{n: LEVEL_UNITS.get(n, '') + t for n, t in files.items()}})
                self.assertEqual(code, 1, out)
                lines = out.strip().splitlines()
                self.assertEqual(len(lines), len(expected), out)
                for line, units in zip(lines, expected):
                    named = re.match(r'src/(\w+)/: (\d+) units depend on themselves through each other: ([^;]*);',
                                     line)
                    self.assertIsNotNone(named, line)
                    self.assertEqual(named.group(3).split(', '), units, line)
                    self.assertEqual(int(named.group(2)), len(units), line)
                    # The path shown goes once round the knot, from its first unit back to it, and
                    # names for each step the include in a file of the unit the step leaves.
                    path = line.split('; e.g. ', 1)[1]
                    steps = re.findall(r' -> (\S+) \(src/\w+/(\S+)\.\w+:\d+\)', path)
                    self.assertTrue(path.startswith(units[0] + ' -> '), line)
                    visited = [units[0]] + [unit for unit, _ in steps]
                    self.assertGreaterEqual(len(steps), 2, line)
                    self.assertEqual(visited[-1], units[0], line)
                    self.assertEqual(len(set(visited[:-1])), len(steps), line)
                    self.assertTrue(set(visited) <= set(units), line)
                    self.assertEqual([file for _, file in steps], visited[:-1], line)

    def test_the_level_map_of_a_folder_matches_its_units(self):
        # The level units stand as key 0, value 1, sync/key 2, access 3.
        def readme(rows):
            return {'src/registry/README.md': '# registry\n\n## Levels\n\n| level | units | what |\n|---|---|---|\n'
                                              + ''.join(f'| {level} | {units} | x |\n' for level, units in rows)
                                              + '\n## Other\n\n| 9 | not, a, map | x |\n'}
        right = [(3, 'access'), (2, '`sync/key`'), (1, 'value'), (0, 'key')]
        code, out = run({**LEVEL_UNITS, **readme(right)})
        self.assertEqual(code, 0, out)
        # (what, the map's rows, the fault the check must name)
        cases = [
            ('a unit at the wrong level', [(3, 'access'), (1, 'sync/key'), (1, 'value'), (0, 'key')],
             'src/registry/README.md: the level map puts sync/key at level 1; it stands at level 2'),
            ('a unit missing', [(3, 'access'), (2, 'sync/key'), (0, 'key')],
             'src/registry/README.md: the level map lacks value (level 1)'),
            ('a unit that is none', right + [(0, 'gone')],
             'src/registry/README.md: the level map names gone, which is no unit of src/registry/'),
            ('a unit twice', right + [(3, 'key')], 'src/registry/README.md: key stands in the level map twice'),
        ]
        for what, rows, fault in cases:
            with self.subTest(what):
                code, out = run({**LEVEL_UNITS, **readme(rows)})
                self.assertEqual(code, 1, out)
                self.assertIn(fault, out)

# A program and what it reaches: the tool's main includes the registry's key, which includes the
# core's error (whose source is followed); core/impl.cc defines a function error.h declares and
# core/member.cc a member of its class, without headers that anybody includes. core/spare is reached
# by nothing.
PROGRAM = {
    'src/tool/main.cc': '#include "registry/key.h"\n',
    'src/core/error.h': 'class Error {\n  int Text();\n};\nvoid Helper(int);\n',
    'src/core/error.cc': '#include "core/error.h"\n',
    'src/core/impl.cc': '#include "core/error.h"\nvoid Helper(int) {}\n',
    'src/core/member.h': '#pragma once\n',
    'src/core/member.cc': '#include "core/member.h"\n#include "core/error.h"\nint Error::Text() { return 0; }\n',
    'src/core/spare.h': '#pragma once\n#include "core/error.h"\n',
    'src/core/spare.cc': '#include "core/spare.h"\nint Spare() { return Helper(1), 0; }\n',
}
LISTED = '# Maintainers\n\n### Library: built and tested, used by no program here\n\n| unit | what |\n|---|---|\n'


class ProgramReach(unittest.TestCase):
    def test_units_no_program_reaches_are_listed(self):
        # (what, the list's rows, the faults the check must name, or none)
        cases = [
            ('not listed', None, ['src/core/spare: no program reaches it']),
            ('listed', ['`src/core/spare`'], []),
            ('a reached unit listed', ['`src/core/spare`', '`src/core/error`'],
             ['docs/maintainers.md: lists src/core/error as used by no program, but a program reaches it']),
            ('a unit that is none listed', ['`src/core/spare`', '`src/core/gone`'],
             ['docs/maintainers.md: lists src/core/gone as used by no program, but there is no such unit']),
        ]
        for what, rows, faults in cases:
            with self.subTest(what):
                files = dict(PROGRAM)
                if rows is not None:
                    files['docs/maintainers.md'] = LISTED + ''.join(f'| {row} | x |\n' for row in rows) + '\n## Next\n'
                code, out = run(files)
                self.assertEqual(code, 1 if faults else 0, out)
                for fault in faults:
                    self.assertIn(fault, out)
                # What a program reaches through a header of another unit is never named.
                for reached in ('src/core/impl', 'src/core/member', 'src/core/error', 'src/registry/key'):
                    self.assertNotIn(reached + ':', out)
                    self.assertNotIn(reached + ',', out)
                if not faults:
                    self.assertIn('units no program reaches (built and tested as library parts): src/core/spare\n',
                                  out)

    def test_a_source_defining_nothing_a_reached_header_declares_is_not_reached(self):
        # The same sources, their definitions renamed: neither defines what error.h declares.
        files = dict(PROGRAM)
        files['src/core/impl.cc'] = '#include "core/error.h"\nvoid Other(int) {}\n'
        files['src/core/member.cc'] = '#include "core/member.h"\n#include "core/error.h"\nint Another::Text() { return 0; }\n'
        code, out = run(files)
        self.assertEqual(code, 1, out)
        for unit in ('src/core/impl', 'src/core/member', 'src/core/spare'):
            self.assertIn(unit + ': no program reaches it', out)


def assert_each_refused_once(test, tree, cases):
    """Each case (what, file, text added to it, the fault the check must name) added to `tree`
    fails the check with that one fault."""
    for what, name, text, fault in cases:
        with test.subTest(what):
            code, out = run({**tree, name: tree.get(name, '') + text})
            test.assertEqual(code, 1, out)
            test.assertIn(fault, out)
            test.assertEqual(len(out.strip().splitlines()), 1, out)


# The lock types and a speed test of the tool that take threads, locks, conditions and time from the
# house; the standard names stand in comments and strings only, and a plain std::mutex inside the
# annotated lock types.
HOUSE_TYPES = {
    'src/platform/std_mutex.h': '#pragma once\n#include <mutex>\n#include <condition_variable>\n'
                                'class StdMutex { std::mutex Native; };\n',
    'src/logging/backend.h': '#pragma once\n#include <mutex>\nclass BackendLock { std::mutex m_mutex; };\n',
    'src/logging/logging_thread.h': '#pragma once\n#include <thread>\n'
                                    'inline bool Mine(std::thread::id id) { return id == std::this_thread::get_id(); }\n',
    'src/tool/cloud_speed.cc': '#include "platform/std_mutex.h"\n'
                              '// Not a std::thread, nor a std::mutex or a std::chrono::steady_clock.\n'
                              'const char* kText = "std::mutex";\nconst char kQuote = \'"\';\n'
                              'Platform::StdMutex Lock; /* std::condition_variable */\n',
}


class HouseTypes(unittest.TestCase):
    def test_the_house_types_pass(self):
        code, out = run(HOUSE_TYPES)
        self.assertEqual(code, 0, out)

    def test_standard_threads_locks_and_clocks_above_the_network_are_refused(self):
        # (what, the file, the text added to it, the fault the check must name)
        cases = [
            ('a std::mutex in the tool', 'src/tool/cloud_speed.cc', 'std::mutex Other;\n',
             'src/tool/cloud_speed.cc:6: std::mutex in src/tool/'),
            ('a std::this_thread in the tool', 'src/tool/cloud_speed.cc', 'auto me = std::this_thread::get_id();\n',
             'src/tool/cloud_speed.cc:6: std::this_thread in src/tool/'),
            ('a std::mutex spelt with blanks', 'src/tool/cloud_speed.cc', 'std :: recursive_mutex Other;\n',
             'src/tool/cloud_speed.cc:6: std::recursive_mutex in src/tool/'),
            ('a condition in the cloud client', 'src/cloud/rest.cc', 'std::condition_variable Changed;\n',
             'src/cloud/rest.cc:1: std::condition_variable in src/cloud/'),
            ('a standard clock in the storage adapter', 'src/storage/queue.cc',
             'auto t = std::chrono::steady_clock::now();\n', 'src/storage/queue.cc:1: steady_clock in src/storage/'),
            ('the thread header in the tool', 'src/tool/run.cc', '#include <thread>\n',
             'src/tool/run.cc:1: <thread> in src/tool/'),
            ('a plain std::mutex in the network library', 'src/net/socket.cc', 'static std::mutex g_lock;\n',
             'src/net/socket.cc:1: a plain std::mutex outside the annotated lock types'),
            ('a plain std::mutex beside a lock type', 'src/platform/sync.h', 'std::shared_mutex g_lock;\n',
             'src/platform/sync.h:1: a plain std::shared_mutex outside the annotated lock types'),
        ]
        assert_each_refused_once(self, HOUSE_TYPES, cases)


# The platform layer that makes threads and sleeps, the homes that keep a call of the system's own,
# and code above that names the calls in comments and strings only, or calls its own "sleep" members.
RAW_CALLS = {
    'src/platform/sync_posix.cc': 'void Sleep(unsigned ms) { timespec t{0, 1}; ::nanosleep(&t, &t); }\n'
                                  'int Start(pthread_t& t) { return ::pthread_create(&t, nullptr, nullptr, nullptr); }\n',
    'src/launcher/child_process.cc': 'int Make(pthread_t& t) { return ::pthread_create(&t, nullptr, nullptr, nullptr); }\n',
    'src/logging/file_io.cc': 'void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }\n',
    'src/tool/interrupt.cc': '// Not a nanosleep, nor pthread_create(&t, ...) or usleep(1).\n'
                             'const char* kText = "clock_nanosleep(CLOCK_MONOTONIC) sleep(1)";\n'
                             'void Wait(Sleeper& s) { Platform::Sleep(1); s.sleep(2); s->sleep(3); Sleeper::sleep(4); }\n',
    # The standard threads in the platform layer, which wraps them; above it, a thread's id and
    # types and members of the same names, a poll and a select that wait for descriptors, and
    # libcurl's own wait, which counts only descriptors of its own beside its handles.
    'src/platform/platform_thread_posix.cc': '#include <thread>\nvoid Start() { std::thread([] {}).detach(); }\n'
                                             'void Join() { std::jthread t([] {}); }\n'
                                             'auto Later() { return std::async([] { return 1; }); }\n'
                                             'void Nap() { ::poll(nullptr, 0, 10); select(0, NULL, NULL, NULL, &t); }\n',
    'src/net/socket.cc': 'bool Mine(std::thread::id id);\nvoid Go(Jobs& jobs) { jobs.async(1); my::jthread t; Pool::async(2); }\n'
                         'int Once(pollfd& e) { return ::poll(&e, 1, 100); }\n'
                         'int Many(std::vector<pollfd>& all) { return poll(all.data(), all.size(), 0); }\n'
                         'int Read(int fd, fd_set& r) { return ::select(fd + 1, &r, nullptr, nullptr, &t); }\n'
                         'int Curl(CURLM* m) { return curl_multi_poll(m, nullptr, 0, 1000, nullptr); }\n'
                         'void Pick(View& v) { v.select(0, nullptr, nullptr, nullptr, 1); v->poll(nullptr, 0, 1); }\n',
}


class RawThreadsAndSleeps(unittest.TestCase):
    def test_the_platform_layer_and_the_named_homes_pass(self):
        code, out = run(RAW_CALLS)
        self.assertEqual(code, 0, out)

    def test_a_raw_thread_or_sleep_above_the_platform_layer_is_refused(self):
        # (what, the file, the text added to it, the fault the check must name)
        cases = [
            ('pthread_create in the tool', 'src/tool/interrupt.cc',
             'void Watch() { pthread_t t; ::pthread_create(&t, nullptr, &Run, nullptr); }\n',
             'src/tool/interrupt.cc:4: pthread_create makes a thread'),
            ('thrd_create in the cloud client', 'src/cloud/rest.cc', 'void Go() { thrd_create(&t, Run, nullptr); }\n',
             'src/cloud/rest.cc:1: thrd_create makes a thread'),
            ('nanosleep in the launcher', 'src/launcher/output_gate.cc',
             'void Pause() { const timespec t{0, 1000000}; ::nanosleep(&t, nullptr); }\n',
             'src/launcher/output_gate.cc:1: nanosleep sleeps'),
            ('clock_nanosleep in the tool', 'src/tool/interrupt.cc',
             'void Watch() { clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr); }\n',
             'src/tool/interrupt.cc:4: clock_nanosleep sleeps'),
            ('usleep in the network library', 'src/net/socket.cc', 'void Back() { usleep(100); }\n',
             'src/net/socket.cc:8: usleep sleeps'),
            ('sleep_for spelt with blanks in the network library', 'src/net/socket.cc',
             'void Back() { std::this_thread:: sleep_for (d); }\n', 'src/net/socket.cc:8: sleep_for sleeps'),
            ('sleep in the core', 'src/core/error.cc', 'void Back() { ::sleep(1); }\n',
             'src/core/error.cc:4: sleep sleeps'),
            ('a home keeps only its own call', 'src/logging/file_io.cc',
             'int Make(pthread_t& t) { return pthread_create(&t, nullptr, nullptr, nullptr); }\n',
             'src/logging/file_io.cc:2: pthread_create makes a thread'),
            ('a home of one folder is none in another', 'src/logging/child_process.cc',
             'int Make(pthread_t& t) { return ::pthread_create(&t, nullptr, nullptr, nullptr); }\n',
             'src/logging/child_process.cc:1: pthread_create makes a thread'),
            ('a std::thread in the logging library', 'src/logging/file_io.cc',
             'void Start() { std::thread([] {}).detach(); }\n', 'src/logging/file_io.cc:2: std::thread makes a thread'),
            ('a std::thread in the tool, spelt with blanks', 'src/tool/interrupt.cc',
             'std :: thread g_watcher;\n', 'src/tool/interrupt.cc:4: std::thread makes a thread'),
            ('a std::jthread in the network library', 'src/net/socket.cc', 'void Start() { std::jthread t([] {}); }\n',
             'src/net/socket.cc:8: std::jthread makes a thread'),
            ('a std::async in the cloud client', 'src/cloud/rest.cc',
             'auto f = std::async(std::launch::async, [] { return 1; });\n',
             'src/cloud/rest.cc:1: std::async makes a thread'),
            ('a poll of no descriptors in the network library', 'src/net/socket.cc',
             'void Nap() { ::poll(nullptr, 0, 100); }\n', 'src/net/socket.cc:8: poll of no descriptors sleeps'),
            ('a poll of NULL and none in the launcher', 'src/launcher/output_gate.cc',
             'void Nap() { poll(NULL, 0u, 5); }\n', 'src/launcher/output_gate.cc:1: poll of no descriptors sleeps'),
            ('a poll of an entry counted as none', 'src/tool/interrupt.cc',
             'void Nap(pollfd& e) { poll(&e, 0, 5); }\n', 'src/tool/interrupt.cc:4: poll of no descriptors sleeps'),
            ('a ppoll of no descriptors', 'src/net/socket.cc', 'void Nap() { ppoll(nullptr, 0, &ts, nullptr); }\n',
             'src/net/socket.cc:8: ppoll of no descriptors sleeps'),
            ('a select of none in the network library', 'src/net/socket.cc',
             'void Nap() { ::select(0, nullptr, nullptr, nullptr, &tv); }\n',
             'src/net/socket.cc:8: select of no descriptors sleeps'),
            ('a select of three empty sets', 'src/cloud/rest.cc', 'void Nap(int fd) { select(fd + 1, NULL, 0, NULL, &tv); }\n',
             'src/cloud/rest.cc:1: select of no descriptors sleeps'),
        ]
        assert_each_refused_once(self, RAW_CALLS, cases)


# The one home of hosts and ports may cast a port and add brackets; the rest of the connection code
# only names such things in words, in comments and in texts that are more than a bracket.
HOST_PORT = {
    'src/net/host_port.cc': 'uint16_t p = static_cast<uint16_t>(number.Port);\n'
                            'std::string b = "[" + host + "]"; char c = \'[\';\n',
    'src/tool/reach.cc': '// a port cast, static_cast<uint16_t>(port), and a "[" in a comment\n'
                         'long t = static_cast<long>(transport.Size()); int r = (int)report;\n'
                         'const char* kShown = "[fd00::13]:8444"; /* \'[\' */\n',
}


class HostsAndPorts(unittest.TestCase):
    def test_the_home_and_the_words_pass(self):
        code, out = run(HOST_PORT)
        self.assertEqual(code, 0, out)

    def test_a_port_cast_or_a_bracket_outside_the_home_is_refused(self):
        # (what, the file, the text added to it, the fault the check must name)
        cases = [
            ('a static_cast of a port in the tool', 'src/tool/reach.cc',
             'uint16_t p = static_cast<uint16_t>(entry.Port);\n', 'src/tool/reach.cc:4: a port cast outside'),
            ('a C cast of a port in the cloud client', 'src/cloud/rest.cc', 'int p = (int)m_port;\n',
             'src/cloud/rest.cc:1: a port cast outside'),
            ('a cast of a proxy\'s port in the network library', 'src/net/connect.cc',
             'auto p = static_cast<uint32_t>(settings.ProxyPort);\n', 'src/net/connect.cc:1: a port cast outside'),
            ('a bracket added in the tool', 'src/tool/reach.cc', 'std::string h = "[" + host;\n',
             'src/tool/reach.cc:4: a bracket of an IPv6 address added or removed outside'),
            ('a bracket taken off in the storage adapter', 'src/storage/client.cc',
             'if (host.back() == \']\') host.pop_back();\n',
             'src/storage/client.cc:1: a bracket of an IPv6 address added or removed outside'),
        ]
        for what, name, text, fault in cases:
            with self.subTest(what):
                code, out = run({**HOST_PORT, name: HOST_PORT.get(name, '') + text})
                self.assertEqual(code, 1, out)
                self.assertIn(fault, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)


if __name__ == '__main__':
    unittest.main()
