#!/usr/bin/env bash
# Runs tools/valgrind-calls.R (both routines, every resampling mode, with and
# without components, errors, a stopped call, refused allocations) under
# valgrind's memcheck, with the package built with debug information into a
# temporary library. Fails on any invalid read or write, or use of
# uninitialised memory, and on any definitely lost block, whose stack passes
# through the package. R's own reports (it is not built for valgrind) are
# counted but do not fail the run. Takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
if ! command -v valgrind >/dev/null 2>&1; then
  echo "installing: valgrind"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq valgrind >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/Makevars" <<EOF
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
EOF
R_MAKEVARS_USER="$work/Makevars" bash tools/install-package.sh "$work/lib"

echo "valgrind: running tools/valgrind-calls.R under memcheck"
status=0
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" R --vanilla --quiet \
  -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --num-callers=30 --log-file=$work/memcheck.%p" \
  -f tools/valgrind-calls.R >"$work/out.txt" 2>&1 || status=$?
tail -n 3 "$work/out.txt"
if [ "$status" -ne 0 ]; then
  cat "$work/out.txt"
  echo "valgrind: the script failed (exit $status)"
  exit 1
fi

# Split each log into records (separated by lines holding only the process
# prefix) and keep those that are errors or definitely lost blocks with a
# frame in the package.
found=0
for log in "$work"/memcheck.*; do
  sed 's/^==[0-9]*== \{0,1\}//' "$log" | awk -v RS='' '
    /quorvane/ && (/Invalid (read|write)|uninitialised|Uninitialised|definitely lost|Invalid free|Mismatched free|overlap/) {
      print; print ""; bad++
    }
    END { exit bad > 0 }
  ' >"$work/package-reports.txt" || {
    cat "$work/package-reports.txt"
    found=1
  }
  errors=$(grep -o 'ERROR SUMMARY: [0-9]*' "$log" | tail -n 1 || true)
  lost=$(grep -o 'definitely lost: [0-9,]* bytes in [0-9,]* blocks' "$log" |
    tail -n 1 || true)
  echo "valgrind: $(basename "$log"): ${errors:-no summary}; ${lost:-definitely lost: none}"
done
if [ "$found" -ne 0 ]; then
  echo "valgrind: reports from the package's code"
  exit 1
fi
echo "valgrind: no invalid access and no definitely lost block from the package"
