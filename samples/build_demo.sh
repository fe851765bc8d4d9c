#!/usr/bin/env bash
# Builds the programs for the sample scripts in build/demo (release, no tests, the encoder
# and decoder static) and prints that folder; on a failure, the build log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF \
  -DTAVIK_STATIC_PROGRAMS=ON >/dev/null
# As many jobs as the build presets use.
cmake --build "$build" -j 4 >"$build/build.log" || { cat "$build/build.log" >&2; exit 1; }
echo "$build"
