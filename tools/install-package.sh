#!/usr/bin/env bash
# Installs the package from a copy of the working tree into the library given
# as the first argument (created if needed). Building from a copy keeps
# object files out of src/ and lets several builds run side by side.
# Extra arguments go to R CMD INSTALL.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
shift
mkdir -p "$lib"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/quorvane"
tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude='*.tar.gz' -cf - . | tar -xf - -C "$work/quorvane"
R CMD INSTALL --no-multiarch --library="$lib" "$@" "$work/quorvane" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
