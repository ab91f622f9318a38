#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a normal build and once
# under AddressSanitizer and UndefinedBehaviorSanitizer; the tests labelled `threads` run a
# third time under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each phase prints one JSON line with its wall and CPU time (of every process it waited
# for), so a change to the run shows what it saved; TOLVEK_PHASES_FILE also keeps the lines.
children_cpu_ticks() { # PID of the shell whose waited-for children count
  local stat
  stat=$(</proc/"$1"/stat)
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[13] + fields[14]))
}
phase() { # NAME COMMAND...: returns the command's status (also where `set -e` is off)
  local name=$1 start ticks line status=0 self=$BASHPID
  shift
  start=$(date +%s.%N)
  ticks=$(children_cpu_ticks "$self")
  "$@" || status=$?
  line=$(awk -v name="$name" -v start="$start" -v now="$(date +%s.%N)" -v ticks=$(($(children_cpu_ticks "$self") - ticks)) \
    -v hz="$(getconf CLK_TCK)" -v cores="$jobs" \
    'BEGIN { printf "{\"phase\":\"%s\",\"wall_s\":%.1f,\"cpu_s\":%.1f,\"cores\":%d}", name, now - start, ticks / hz, cores }')
  echo "$line"
  if [ -n "${TOLVEK_PHASES_FILE:-}" ]; then echo "$line" >>"$TOLVEK_PHASES_FILE"; fi
  return "$status"
}

phase install scripts/install-deps.sh

# OpenBLAS starts a thread per core as each program loads, and they spin a while looking for
# work: several hundred milliseconds of processor for each of the thousands of programs the
# tests start, more under the sanitizers. The model runtime spreads its products over its own
# threads and runs BLAS on one anyway.
export OPENBLAS_NUM_THREADS=1

# Unformatted C++ fails the run before anything is built (scripts/format.sh formats it).
phase format-check scripts/check-format.sh

# CTest starts the tests it knows to be long first, from the timings it keeps in a build
# folder. A fresh folder has none and would start them in the order they were declared, a
# long one possibly last beside nothing: it starts from the timings kept in tests/ctest-costs/
# (seconds per test, measured on earlier runs; tests not listed count as short).
seed_test_costs() { # BUILD_DIR COSTS_FILE
  local kept=$1/Testing/Temporary/CTestCostData.txt
  [ -f "$kept" ] && return 0
  mkdir -p "$(dirname "$kept")"
  cp "$2" "$kept"
}

# The tests of a tree leave processors idle (waits, one long test at the end, tests that
# count as two processors): the next tree builds beside them at the lowest priority, so it
# takes only what they leave and never slows a test with a deadline. A phase that fails
# fails the run once the phase beside it has finished.
background() { # NAME COMMAND...: runs one phase beside the foreground at the lowest priority
  local name=$1
  shift
  (renice -n 19 -p "$BASHPID" >/dev/null && CMAKE_BUILD_PARALLEL_LEVEL=$jobs phase "$name" "$@") &
  background_pid=$!
}

phase release-build scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
seed_test_costs build tests/ctest-costs/release.txt

# The sanitizer pass leaves out the desktop shell (WebKitGTK is not built for it) and the
# benchmark programs. Each test program runs as four shards there: a process start costs
# about a second under the sanitizers.
# The build-time generators of the plain tree serve the sanitizer trees too (TOLVEK_HOST_TOOLS).
background asan-build scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVEK_SANITIZE=ON -DTOLVEK_BUILD_APP=OFF \
  -DTOLVEK_BUILD_BENCH=OFF -DTOLVEK_TEST_SHARDS=4 -DTOLVEK_HOST_TOOLS="$PWD/build"
asan_build=$background_pid
status=0
phase release-tests ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 || status=$?
wait "$asan_build" || status=$?
[ "$status" -eq 0 ] || exit "$status"
seed_test_costs build-asan tests/ctest-costs/asan.txt

# The thread-sanitizer pass builds only the programs of the tests labelled `threads`.
tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEK_SANITIZE_THREAD=ON -DTOLVEK_BUILD_APP=OFF \
    -DTOLVEK_BUILD_BENCH=OFF -DTOLVEK_HOST_TOOLS="$PWD/build"
  cmake --build build-tsan --target threads_tests
}
background tsan-build tsan_build
tsan_build_pid=$background_pid
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  phase asan-tests ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitizer || status=$?
wait "$tsan_build_pid" || status=$?
[ "$status" -eq 0 ] || exit "$status"

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  phase tsan-tests ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -L threads
