#!/usr/bin/env bash
# Builds the package with gcc's ThreadSanitizer (through a private Makevars
# file; src/ is untouched) into a temporary library and runs
# tools/thread-calls.R under it: threaded forecasts and densities, with the
# index and with the scan, a failing call and a stopped one. Fails on any
# ThreadSanitizer report, or if a threaded result differs from the
# single-threaded one. R itself is not instrumented, so the check covers the
# package's own memory accesses and the thread handoffs. Takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags="-g -O1 -fsanitize=thread"
cat >"$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=thread
MAKEVARS
echo "tsan: building with $flags"
# The load test of R CMD INSTALL would run without the runtime.
R_MAKEVARS_USER="$work/Makevars" bash tools/install-package.sh "$work/lib" \
  --no-test-load

# The runtime goes into R's own binary only (R's start-up shell script and
# its helpers stay uninstrumented), started with the environment that the
# shell script would give it, and with address randomisation off: the
# runtime needs its fixed memory layout, which recent kernels' randomisation
# can break.
eval "$(Rscript -e 'for (v in c("R_HOME", "R_SHARE_DIR", "R_INCLUDE_DIR",
  "R_DOC_DIR", "LD_LIBRARY_PATH")) cat(sprintf("export %s=%s\n", v,
  shQuote(Sys.getenv(v))))')"
tsan_lib=$(gcc -print-file-name=libtsan.so)
status=0
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:log_path=$work/tsan" \
  setarch "$(uname -m)" -R env LD_PRELOAD="$tsan_lib" \
  "$R_HOME/bin/exec/R" --vanilla --quiet -f tools/thread-calls.R \
  >"$work/out.txt" 2>&1 || status=$?
tail -n 2 "$work/out.txt"
reports=$(cat "$work"/tsan.* 2>/dev/null | grep -c 'WARNING: ThreadSanitizer' || true)
if [ "$reports" -gt 0 ]; then
  cat "$work"/tsan.*
  echo "tsan: $reports ThreadSanitizer report(s)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$work/out.txt"
  echo "tsan: the script failed (exit $status)"
  exit 1
fi
echo "tsan: no data race"
