#!/usr/bin/env bash
# Installs CRAN packages that Debian does not ship into the project's private,
# cached library (QUORVANE_CRAN_LIB, default ~/.cache/quorvane/r-lib), only
# where R cannot already load them. Prints the library's path last, so that
# callers can put it on R_LIBS.
set -euo pipefail
lib=${QUORVANE_CRAN_LIB:-$HOME/.cache/quorvane/r-lib}
mkdir -p "$lib"
missing=()
for pkg in "$@"; do
  if ! R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e \
    "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing from CRAN into $lib: ${missing[*]}" >&2
  pkgs=$(printf "'%s'," "${missing[@]}")
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e \
    "install.packages(c(${pkgs%,}), lib = '$lib', repos = 'https://cloud.r-project.org', Ncpus = 2, quiet = TRUE)" >&2
  for pkg in "${missing[@]}"; do
    R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e \
      "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 ||
      { echo "could not install $pkg" >&2; exit 1; }
  done
fi
echo "$lib"
