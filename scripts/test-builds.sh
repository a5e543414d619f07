# Sourced by scripts/test and scripts/flake-hunt, so that both build and run the builds alike:
# each build's cmake flags and runtime options, which tests each build runs, and the private
# temporary folder of a run of tests. The sourcing script defines fail (message, exit 1).

# Debug information: line tables only (what a sanitizer report or a failed assertion names).
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

# build/: the programs as they ship (optimised), with the testbed's own tests, the end-to-end
# tests and the build tools' tests; the unit tests run in the sanitizer builds, but for the logging
# library's and the launcher's: their cases that fork while threads of the process log or start
# children skip under both sanitizers, so their whole unit suites run here too.
plain_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_WERROR=ON -DKESTRIN_BUILD_BENCHMARKS=OFF
  -DKESTRIN_BUILD_UNIT_TESTS=OFF "-DKESTRIN_PLAIN_UNIT_TESTS=logging_tests;launcher_tests" "${line_tables[@]}")

# build-release/: kestrin_packed and what it carries as a packager builds them, by the example of
# docs/building.md (scripts/building-example; Release, -O3), these flags added. Built only, with
# warnings as errors: GCC warns at -O3 of what it does not see at -O2.
release_flags=(-DKESTRIN_WERROR=ON -DKESTRIN_BUILD_UNIT_TESTS=OFF)

# build-asan/: AddressSanitizer and UndefinedBehaviorSanitizer, every unit test and the client
# libraries' tests against the testbed. Tests written in Python (testbed, build tools, the
# lock-rule compile check) have nothing to sanitize, and the end-to-end tests run the programs as
# they ship: the plain build runs them.
asan_flags=(-DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=address,undefined -DKESTRIN_BUILD_BENCHMARKS=OFF
  -DKESTRIN_WERROR=ON "${line_tables[@]}")
asan_options=detect_leaks=1:abort_on_error=1
ubsan_options=print_stacktrace=1:halt_on_error=1
plain_only='^(testbed_|tools\.|core_lock_rules$|e2e_|launcher_e2e)'

# build-tsan/: ThreadSanitizer, for the suites with threads, forks and signals: the platform
# layer's suite (its one wait and pollable event, the exit-signal thread, the lock types); the
# change notifiers' suites (worker threads, hand-overs, drops from callbacks); the launcher's
# whole unit suite (the child-process library, whose child runs in the starting thread's memory,
# and whole runs of the launcher built with it: its interrupt thread, the relay and the main
# thread); the logging library (its writer, compression and worker threads, the channel table
# changed while records are dispatched; the tests that fork while threads run skip there, saying
# why); the tool's whole unit suite (its signal thread and forced end, and the password prompt's
# terminal, which the prompt, its signal handler and the forced end pass between threads). Each
# suite runs in a process of its own, but the launcher's suite runs in one process: its thread
# counts take ThreadSanitizer's own thread, which the runtime starts with a process's first
# thread, as already there.
tsan_flags=(-DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=thread -DKESTRIN_BUILD_BENCHMARKS=OFF -DKESTRIN_WERROR=ON
  "${line_tables[@]}")
tsan_options=halt_on_error=1
tsan_targets=(platform_tests file_tests launcher_tests logging_tests tool_tests)
tsan_suites='^(platform_tests\.|file_tests\.(DirNotify|ShellNotify)|logging_tests\.|tool_tests\.)'
tsan_launcher=build-tsan/tests/launcher/launcher_tests

# Runs a command with TMPDIR set to a fresh folder of its own, and fails when the command leaves
# anything there: every test makes its own temporary folder and removes it, also on failure.
# The folder of the run under way stands in private_tmp, for a caller that must remove it when it
# is interrupted. Its path is at least deep_tmp_length bytes long, as a user's or a CI's deep
# temporary folder may be: a Unix socket's path below it does not fit (107 bytes at most), and the
# programs and tests must do without it.
deep_tmp_length=150
private_tmp=""
in_private_tmp() {
  local what=$1; shift
  local tmp rc=0 left
  local deep
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-test-tmp.XXXXXX") || fail "temporary folder for $what"
  private_tmp=$tmp
  deep=$tmp/deep
  while [ "${#deep}" -lt "$deep_tmp_length" ]; do deep+=-deep; done
  mkdir "$deep" || fail "temporary folder for $what"
  # Like /tmp: the tests that skip as root run again as an unprivileged user.
  chmod 1777 "$tmp" "$deep"
  TMPDIR=$deep "$@" || rc=$?
  left=$(cd "$tmp" && find . -mindepth 1 -maxdepth 3 ! -path "./${deep##*/}" | sort)
  rm -rf "$tmp"
  private_tmp=""
  [ "$rc" -eq 0 ] || return "$rc"
  if [ -n "$left" ]; then
    echo "$what left this in its temporary folder:" >&2
    echo "$left" >&2
    return 1
  fi
}
