#!/usr/bin/env bash
# The whole test suite; ends with the line "N passed, M failed".
# The forecast package, the future packages and progressr come from Debian,
# so that their tests run rather than skip on a fresh machine.
# The tidy forecasting tests need fabletools, tsibble and distributional,
# which Debian lacks: they come from CRAN into the private cached library
# (a few minutes the first time), which goes on R_LIBS. Where they cannot be
# installed, or with QUORVANE_TIDY_TESTS=0, those tests skip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh forecast:r-cran-forecast future:r-cran-future \
  progressr:r-cran-progressr
if [ "${QUORVANE_TIDY_TESTS:-1}" != 0 ]; then
  if tidy_lib=$(bash tools/install-cran.sh fabletools tsibble distributional); then
    export R_LIBS="$tidy_lib${R_LIBS:+:$R_LIBS}"
  else
    echo "test: the tidy forecasting packages are unavailable; their tests skip" >&2
  fi
fi
# Without a time zone, loading tsibble asks the system for one and warns.
export TZ=${TZ:-UTC}
bash tools/with-package.sh tools/run-tests.R
