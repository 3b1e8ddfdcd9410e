#!/usr/bin/env bash
# Installs what the package needs to build and test, from Debian's packages,
# only where R cannot already load it. Extra package names may be passed.
set -euo pipefail
needed=()
for entry in Rcpp:r-cran-rcpp testthat:r-cran-testthat "$@"; do
  pkg=${entry%%:*}
  deb=${entry#*:}
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    needed+=("$deb")
  fi
done
if [ ${#needed[@]} -gt 0 ]; then
  echo "installing: ${needed[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${needed[@]}" >/dev/null
fi
