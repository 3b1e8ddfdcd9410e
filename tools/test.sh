#!/usr/bin/env bash
# The whole test suite; ends with the line "N passed, M failed".
set -euo pipefail
bash "$(dirname "$0")/with-package.sh" tools/run-tests.R
