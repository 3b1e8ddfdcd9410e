#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc, through a private Makevars file) into a temporary library, then runs
# under it, with the sanitizer runtime preloaded into R:
#   1. the whole test suite,
#   2. forecast and density calls stopped by a time limit, by SIGINT and by
#      a refused allocation (tools/interrupt-calls.R),
#   3. the random hostile-input run (tools/fuzz.R) for FUZZ_SECONDS seconds
#      (default 60; 0 skips it).
# Any sanitizer report fails the run. Leak detection is off for the test
# suite and the fuzz run (detect_leaks=0) and on for the stopped calls, where
# an exit that skipped a destructor would show.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${FUZZ_SECONDS:-60}
bash tools/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags="-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat >"$work/Makevars" <<EOF
CC = gcc
CXX = g++
CXX11 = g++
CXX14 = g++
CXX17 = g++
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF
echo "sanitize: building with $flags"
# The load test of R CMD INSTALL would run without the preloaded runtime.
R_MAKEVARS_USER="$work/Makevars" bash tools/install-package.sh "$work/lib" \
  --no-test-load

asan_lib=$(gcc -print-file-name=libasan.so)
export LD_PRELOAD="$asan_lib"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"

# Reports go to stderr; keep a copy so that a report that R survives (it
# should not: halt_on_error) still fails the run.
run() {
  local name=$1
  shift
  echo "sanitize: $name"
  local status=0
  "$@" 2> >(tee "$work/$name.err" >&2) || status=$?
  wait
  if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$work/$name.err"; then
    echo "sanitize: $name: sanitizer report"
    exit 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "sanitize: $name failed (exit $status)"
    exit 1
  fi
}

run tests Rscript tools/run-tests.R

# The stopped calls run with leak detection on. Reports go to files: R's
# start-up script runs helpers (sed) that leak a few bytes of their own, so
# only leak reports that pass through the package count.
reports="$work/reports"
mkdir -p "$reports"
ASAN_OPTIONS="detect_leaks=1:exitcode=0:abort_on_error=1:log_path=$reports/asan" \
  run interrupts Rscript tools/interrupt-calls.R
for report in "$reports"/asan.*; do
  [ -e "$report" ] || continue
  if grep -q 'ERROR: AddressSanitizer' "$report" ||
    { grep -q 'LeakSanitizer' "$report" && grep -q quorvane "$report"; }; then
    cat "$report"
    echo "sanitize: interrupts: sanitizer report"
    exit 1
  fi
done
if [ "$fuzz_seconds" -gt 0 ]; then
  run fuzz Rscript tools/fuzz.R "$fuzz_seconds"
fi
echo "sanitize: clean"
