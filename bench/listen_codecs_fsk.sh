#!/usr/bin/env bash
# How tavik_fw_listen fares on FSK recordings passed through lossy codecs and everyday changes.
#
#   bench/listen_codecs_fsk.sh [-b BUILD_DIR] [-w WORK_DIR] [-j JOBS] [-i IMAGES] [-m MODELS]
#                              [-c CASES]
#
# IMAGES is a list of SEED:BYTES (seeded random images, default six from 16 384 to 100 000
# bytes), MODELS the FSK models (default all four); each image is sent for each model. CASES
# picks the changes by name (default all of them, see `cases` below). Each transmission is
# encoded, changed with ffmpeg or sox, handed to tavik_fw_listen, and its .bin compared with
# the image. Prints one line per case and transmission (exact, or which 256-byte blocks differ)
# and a table of exact transmissions per case. Needs ffmpeg and sox; uses the build folder's
# programs (default build/default). Not a test: the codecs' output depends on their versions.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="$repo/build/default"
work="$repo/build/codecs-fsk"
jobs=8
images="1:16384 2:24000 3:40000 4:65536 5:80000 6:100000"
models="Fenwa Durn Kadrel Ollis"
only=""
while getopts "b:w:j:i:m:c:" opt; do
  case "$opt" in
    b) build="$OPTARG" ;;
    w) work="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    i) images="$OPTARG" ;;
    m) models="$OPTARG" ;;
    c) only="$OPTARG" ;;
    *)
      echo "usage: $0 [-b BUILD_DIR] [-w WORK_DIR] [-j JOBS] [-i IMAGES] [-m MODELS] [-c CASES]" >&2
      exit 2
      ;;
  esac
done

# name | output extension | command; IN and OUT are the clean WAV and the changed file, NOISE a
# white noise file as long as IN at the level of the signal.
cases=(
  "opus64|opus|ffmpeg -i IN -c:a libopus -b:a 64k OUT"
  "opus48|opus|ffmpeg -i IN -c:a libopus -b:a 48k OUT"
  "vorbis3|ogg|ffmpeg -i IN -c:a libvorbis -q:a 3 OUT"
  "vorbis1|ogg|ffmpeg -i IN -c:a libvorbis -q:a 1 OUT"
  "mp3-128|mp3|ffmpeg -i IN -c:a libmp3lame -b:a 128k OUT"
  "mp3-64|mp3|ffmpeg -i IN -c:a libmp3lame -b:a 64k OUT"
  "aac128|wav|ffmpeg -i IN -c:a aac -b:a 128k OUT.m4a && ffmpeg -i OUT.m4a -c:a pcm_f32le OUT"
  "noise20|wav|sox -m -v 0.5 IN -v 0.05 NOISE -e floating-point -b 32 OUT"
  "noise15|wav|sox -m -v 0.5 IN -v 0.0889 NOISE -e floating-point -b 32 OUT"
  "ppm+1000|wav|sox IN -e floating-point -b 32 OUT speed 1.001"
  "ppm-1000|wav|sox IN -e floating-point -b 32 OUT speed 0.999"
  "rate48k|wav|sox IN -e floating-point -b 32 -r 48000 OUT"
  "rate96k|wav|sox IN -e floating-point -b 32 -r 96000 OUT"
  "lowpass12k|wav|sox IN -e floating-point -b 32 OUT lowpass 12000"
  "band300-8k|wav|sox IN -e floating-point -b 32 OUT highpass 300 lowpass 8000"
  "gain-30|wav|sox IN OUT gain -30"
)

for tool in ffmpeg sox cmp; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
encoder="$build/encoder/tavik_fw_encode"
listener="$build/listen/tavik_fw_listen"
[[ -x "$encoder" && -x "$listener" ]] || { echo "no programs in $build" >&2; exit 2; }
mkdir -p "$work"
work="$(cd "$work" && pwd)"

make_image="$work/make_image"
if [[ ! -x "$make_image" || "$here/make_image.cc" -nt "$make_image" ||
      "$here/random_image.h" -nt "$make_image" ]]; then
  "${CXX:-c++}" -O2 -std=c++20 -I"$repo" -o "$make_image" "$here/make_image.cc"
fi

# Clean transmissions and, for the noise cases, white noise at the signal's RMS level
# (so that -v 0.5 against -v 0.05 is 20 dB below it).
transmissions=()
for spec in $images; do
  seed="${spec%%:*}"
  bytes="${spec##*:}"
  for model in $models; do
    name="s$seed-$bytes-$model"
    dir="$work/$name"
    transmissions+=("$name")
    [[ -s "$dir/clean.wav" && -s "$dir/noise.wav" ]] && continue
    mkdir -p "$dir"
    "$make_image" random "$seed" "$bytes" "$dir/image.bin"
    (cd "$dir" && "$encoder" -n "$model" image.bin >/dev/null && mv image.wav clean.wav)
    rms="$(sox "$dir/clean.wav" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }')"
    frames="$(soxi -s "$dir/clean.wav")"
    # Uniform white noise at amplitude a has RMS a / sqrt(3).
    amplitude="$(awk -v r="$rms" 'BEGIN { printf "%.6f", r * sqrt(3) }')"
    sox -n -r 44100 -c 1 -e floating-point -b 32 "$dir/noise.wav" synth "${frames}s" \
      whitenoise vol "$amplitude"
  done
done

run_one() {
  local name="$1" case_name="$2" ext="$3" command="$4"
  local dir="$work/$name" out="$work/$name/$case_name"
  local changed="$out.$ext"
  local cmd="${command//IN/$dir/clean.wav}"
  cmd="${cmd//NOISE/$dir/noise.wav}"
  cmd="${cmd//OUT/$changed}"
  rm -f "$changed" "$changed.m4a" "$out-heard".*
  if ! eval "${cmd//ffmpeg /ffmpeg -nostdin -loglevel error -y }" >/dev/null 2>"$out.err"; then
    echo "$case_name $name change-failed"
    return
  fi
  "$listener" -f -o "$out-heard" "$changed" >"$out.log" 2>&1 || true
  local result
  if [[ ! -f "$out-heard.bin" ]]; then
    result="no-image"
  elif cmp -s "$out-heard.bin" "$dir/image.bin"; then
    result="exact"
  else
    local blocks
    blocks="$(cmp -l "$out-heard.bin" "$dir/image.bin" 2>/dev/null |
      awk '{ b = int(($1 - 1) / 256); if (!(b in s)) { s[b] = 1; printf "%s0x%x", sep, b; sep = "," } }')"
    [[ -n "$blocks" ]] || blocks="-"
    if [[ "$(stat -c %s "$out-heard.bin")" != "$(stat -c %s "$dir/image.bin")" ]]; then
      blocks="$blocks,length"
    fi
    result="blocks:$blocks"
  fi
  echo "$case_name $name $result"
  rm -f "$changed" "$changed.m4a"
}
export -f run_one
export work listener

results="$work/results.txt"
for entry in "${cases[@]}"; do
  IFS='|' read -r case_name ext command <<<"$entry"
  if [[ -n "$only" && " $only " != *" $case_name "* ]]; then continue; fi
  for name in "${transmissions[@]}"; do
    printf '%s\0%s\0%s\0%s\0' "$name" "$case_name" "$ext" "$command"
  done
done | xargs -0 -n 4 -P "$jobs" bash -c 'run_one "$@"' _ | tee "$results"

echo
echo "| case | exact | of | not exact |"
echo "|---|---|---|---|"
for entry in "${cases[@]}"; do
  IFS='|' read -r case_name _ _ <<<"$entry"
  awk -v c="$case_name" '$1 == c { n++; if ($3 == "exact") e++; else bad = bad " " $2 }
    END { if (n) printf "| %s | %d | %d |%s |\n", c, e, n, bad }' "$results"
done
