#!/usr/bin/env bash
# How well the listener gets QAM images back through lossy codecs and noise.
#
#   bench/listen_codecs.sh [-b BUILD_DIR] [-w WORK_DIR] [-n IMAGES] [-j JOBS] [-c CASES]
#
# Makes IMAGES seeded random images (default 3, 20 000 to 100 000 bytes) for each QAM model,
# encodes them, passes each WAV file through every case (ffmpeg for the codecs, sox for the
# noise), runs tavik_fw_listen on the result and compares its .bin with tavik_fw_decode's for
# the clean WAV file (the image, padded to whole blocks). Prints one
# Markdown table: per case the images that came back exact and the 256-byte blocks that
# differ or are missing, then one line per inexact run. CASES is a space-separated subset of
# the case names below. Not a test: it needs ffmpeg and sox and takes a minute or two.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="$repo/build/default"
work="$repo/build/codecs"
images=3
jobs=8
only=""
while getopts "b:w:n:j:c:" opt; do
  case "$opt" in
    b) build="$OPTARG" ;;
    w) work="$OPTARG" ;;
    n) images="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    c) only="$OPTARG" ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-w WORK_DIR] [-n IMAGES] [-j JOBS] [-c CASES]" >&2; exit 2 ;;
  esac
done
build="$(cd "$build" && pwd)"
encoder="$build/encoder/tavik_fw_encode"
decoder="$build/decoder/tavik_fw_decode"
listener="$build/listen/tavik_fw_listen"
for program in "$encoder" "$decoder" "$listener"; do
  [[ -x "$program" ]] || { echo "no program $program" >&2; exit 2; }
done
for tool in ffmpeg sox; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
mkdir -p "$work"
work="$(cd "$work" && pwd)"

# shellcheck source=bench/failed_blocks.sh
source "$here/failed_blocks.sh"
"$here/build_make_image.sh" "$work"
make_image="$work/make_image"

# name and how the recording is made from in.wav (ffmpeg arguments, or "noise DB"); -lr codes
# left and right apart instead of the encoder's default joint stereo.
cases=(
  "mp3-320k   -c:a libmp3lame -b:a 320k out.mp3"
  "mp3-256k   -c:a libmp3lame -b:a 256k out.mp3"
  "mp3-256k-lr -c:a libmp3lame -b:a 256k -joint_stereo 0 out.mp3"
  "mp3-128k   -c:a libmp3lame -b:a 128k out.mp3"
  "opus-256k  -c:a libopus -b:a 256k out.opus"
  "vorbis-q8  -c:a libvorbis -q:a 8 out.ogg"
  "vorbis-q6  -c:a libvorbis -q:a 6 out.ogg"
  "vorbis-q5  -c:a libvorbis -q:a 5 out.ogg"
  "noise-20dB noise 20"
  "noise-15dB noise 15"
)
models=(pello zuvo trell mosk)

# One image of each model and seed, encoded once.
for ((m = 0; m < ${#models[@]}; ++m)); do
  model="${models[$m]}"
  for ((i = 1; i <= images; ++i)); do
    dir="$work/$model-$i"
    mkdir -p "$dir"
    bytes=$((20000 + (i - 1) * 80000 / (images > 1 ? images - 1 : 1)))
    if [[ ! -f "$dir/in.wav" || "$encoder" -nt "$dir/in.wav" ]]; then
      "$make_image" random "$((i * 7 + m))" "$bytes" "$dir/img.bin"
      (cd "$dir" && "$encoder" -n "$model" img.bin >/dev/null && mv img.wav in.wav &&
        "$decoder" in.wav >/dev/null && mv in.bin clean.bin && rm -f in.txt in.fw)
    fi
  done
done

# Makes the recording of one case and listens to it; prints "case dir exact failed total".
run_case() {
  local name="$1" dir="$2"
  shift 2
  local out="$dir/$name"
  rm -rf "$out"
  mkdir -p "$out"
  local recording
  if [[ "$1" == noise ]]; then
    # White noise DB below the signal's power, the same noise on every run.
    local rms gain
    rms="$(sox "$dir/in.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')"
    gain="$(awk -v r="$rms" -v db="$2" 'BEGIN {print r * 10 ^ (-db / 20) * sqrt(3)}')"
    sox -R "$dir/in.wav" "$out/noise.wav" synth whitenoise
    recording="$out/rec.wav"
    sox -R -D -m -v 1 "$dir/in.wav" -v "$gain" "$out/noise.wav" -b 16 "$recording"
    rm -f "$out/noise.wav"
  else
    recording="$out/${*: -1}"
    ffmpeg -nostdin -loglevel error -y -i "$dir/in.wav" "${@:1:$#-1}" "$recording"
  fi
  "$listener" -q -o "$out/rec" "$recording" >"$out/listen.out" 2>&1 || true
  rm -f "$recording"
  local total failed
  total=$((($(stat -c %s "$dir/clean.bin") + 255) / 256))
  failed=$(failed_blocks "$dir/clean.bin" "$out/rec.bin")
  local exact=no
  ((failed == 0)) && cmp -s "$dir/clean.bin" "$out/rec.bin" && exact=yes
  echo "$name $(basename "$dir") $exact $failed $total"
}
export -f run_case failed_blocks
export listener

results="$work/results.txt"
: >"$results"
for row in "${cases[@]}"; do
  read -r name args <<<"$row"
  [[ -z "$only" || " $only " == *" $name "* ]] || continue
  for model in "${models[@]}"; do
    for ((i = 1; i <= images; ++i)); do
      # shellcheck disable=SC2086
      printf '%s\0' "run_case $name $work/$model-$i $args"
    done
  done
done | xargs -0 -P "$jobs" -I{} bash -c {} >>"$results"

echo "| case | exact images | blocks failed |"
echo "|---|---|---|"
for row in "${cases[@]}"; do
  read -r name _ <<<"$row"
  awk -v c="$name" '$1 == c {n++; if ($3 == "yes") e++; f += $4; t += $5}
    END {if (n) printf "| %s | %d of %d | %d of %d |\n", c, e, n, f, t}' "$results"
done
awk '$3 != "yes" {printf "inexact: %s %s, %d of %d blocks\n", $1, $2, $4, $5}' "$results" | sort
