#!/usr/bin/env bash
# Builds bench/make_image.cc into DIR/make_image unless it is there and newer than its sources.
#
#   bench/build_make_image.sh DIR
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
make_image="$1/make_image"
if [[ ! -x "$make_image" || "$here/make_image.cc" -nt "$make_image" ||
      "$here/random_image.h" -nt "$make_image" || "$repo/signal/line_format.h" -nt "$make_image" ]]; then
  "${CXX:-c++}" -O2 -std=c++20 -I"$repo" -o "$make_image" "$here/make_image.cc"
fi
