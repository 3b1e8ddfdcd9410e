#!/usr/bin/env bash
# Builds the source tarball from a copy of the tree and runs
# R CMD check --no-manual on it. Fails on any ERROR or WARNING; NOTEs are
# printed (the accepted ones, with reasons, are listed in DEVELOPMENT.md).
# The vignettes are built, so knitr, rmarkdown and pandoc come from Debian.
# Suggested packages that are not installed are skipped, not required.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh knitr:r-cran-knitr rmarkdown:r-cran-rmarkdown
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/quorvane"
tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude='*.tar.gz' -cf - . | tar -xf - -C "$work/quorvane"
cd "$work"
R CMD build quorvane >build.log 2>&1 || {
  cat build.log
  exit 1
}
tarball=$(ls quorvane_*.tar.gz)
status=0
_R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_=false \
  R CMD check --no-manual "$tarball" >check.log 2>&1 || status=$?
log=quorvane.Rcheck/00check.log
if [ ! -f "$log" ]; then
  cat check.log
  echo "check: R CMD check did not run (exit $status)"
  exit 1
fi
# Print every check that did not end in OK, with its details.
awk '/^\* / { show = ($0 ~ /\.\.\. (NOTE|WARNING|ERROR)/) } show' "$log"
if [ -f quorvane.Rcheck/tests/testthat.Rout.fail ]; then
  tail -n 40 quorvane.Rcheck/tests/testthat.Rout.fail
fi
errors=$(grep -c '\.\.\. ERROR' "$log" || true)
warnings=$(grep -c '\.\.\. WARNING' "$log" || true)
notes=$(grep -c '\.\.\. NOTE' "$log" || true)
echo "check: $errors error(s), $warnings warning(s), $notes note(s)"
if [ "$errors" -gt 0 ] || [ "$warnings" -gt 0 ] || [ "$status" -ne 0 ]; then
  exit 1
fi
