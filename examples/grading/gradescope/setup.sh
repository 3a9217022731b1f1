#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Gradescope runs this once, as root, when it builds the autograder's
# image, with the autograder's files in /autograder/source: it installs
# drel's Debian packages (put beside it, as `cpack -G DEB` makes them) and
# the packages that course.conf says the submissions need.
set -euo pipefail
source=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=course.conf
. "$source/course.conf"

shopt -s nullglob
debs=("$source"/drel_*.deb "$source"/libdrel*.deb)
if [ ${#debs[@]} -eq 0 ]; then
  echo "setup.sh: no drel packages beside me in $source (cpack -G DEB makes them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Files given by path are installed with what they depend on (libfaketime).
apt-get install -y -qq --no-install-recommends "${debs[@]}" "${PACKAGES[@]}"
command -v drel-check >/dev/null
