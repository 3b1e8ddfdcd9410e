#!/usr/bin/env bash
# Installs the working tree into a temporary library and runs the benchmarks.
# Arguments go to bench/run.R (scenario names, --reps=N).
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
bash tools/install-package.sh "$lib"
# The pooled scenario reads M1 from Mcomp, which CRAN alone ships.
cran=$(bash tools/install-cran.sh Mcomp | tail -n 1)
R_LIBS="$lib:$cran${R_LIBS:+:$R_LIBS}" Rscript bench/run.R "$@"
