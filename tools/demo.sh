#!/usr/bin/env bash
# Installs what is missing, builds the package into a private library and runs
# the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
R CMD INSTALL --no-multiarch --library="$lib" . >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/demo.R
