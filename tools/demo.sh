#!/usr/bin/env bash
# The main job: a forecast of a series that ships with R.
set -euo pipefail
bash "$(dirname "$0")/with-package.sh" tools/demo.R
