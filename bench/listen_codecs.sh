#!/usr/bin/env bash
# The QAM models through lossy codecs and noise, closer than the robustness table looks:
# bench/listen_robustness.sh on IMAGES seeded images for each of the four QAM models (default
# 3, 20 000 to 100 000 bytes, each model with seeds of its own), with one line per recording
# that did not come back exact.
#
#   bench/listen_codecs.sh [-n IMAGES] [listen_robustness.sh options]
#
# Other options go to listen_robustness.sh and win over these: -c picks other changes, -j, -w
# and a build folder as there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
images=3
if [[ ${1:-} == -n ]]; then
  images="$2"
  shift 2
fi
models=(Pello Zuvo Trell Mosk)
list=""
for ((m = 0; m < ${#models[@]}; ++m)); do
  for ((i = 1; i <= images; ++i)); do
    list+=" $((i * 7 + m)):$((20000 + (i - 1) * 80000 / (images > 1 ? images - 1 : 1))):${models[$m]}"
  done
done
exec "$here/listen_robustness.sh" -v -m "${models[*]}" -i "$list" \
  -c "mp3_320 mp3_256 mp3_256lr mp3_128 opus256 vorbis8 vorbis6 vorbis5 noise20 noise15" "$@"
