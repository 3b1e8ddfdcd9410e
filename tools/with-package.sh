#!/usr/bin/env bash
# Installs what is missing, builds the package into a private library and runs
# the R script given as the first argument against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
bash tools/install-package.sh "$lib"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript "$@"
