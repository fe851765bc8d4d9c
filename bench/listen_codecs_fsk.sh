#!/usr/bin/env bash
# The FSK models through lossy codecs and everyday changes, closer than the robustness table
# looks: bench/listen_robustness.sh on six seeded images of 16 384 to 100 000 bytes for each of
# the four FSK models, with one line per recording that did not come back exact.
#
#   bench/listen_codecs_fsk.sh [listen_robustness.sh options]
#
# The options go to listen_robustness.sh and win over these: -i other images, -m other models,
# -c other changes, -j, -w and a build folder as there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
changes=(opus64 opus48 vorbis3 vorbis1 mp3_128 mp3_64 aac128 noise20 noise15 ppm1000 ppm-1000
  rate48 rate96 lowpass band gain30)
exec "$here/listen_robustness.sh" -v -m "Fenwa Durn Kadrel Ollis" \
  -i "1:16384 2:24000 3:40000 4:65536 5:80000 6:100000" -c "${changes[*]}" "$@"
