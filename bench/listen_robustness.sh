#!/usr/bin/env bash
# How often tavik_fw_listen gets the image back from recordings that sound cards, converters
# and codecs have changed, for every model.
#
#   bench/listen_robustness.sh [-q] [-n IMAGES] [-j JOBS] [-w WORK_DIR] [BUILD_DIR]
#
# Makes IMAGES seeded random images (default 5; sizes spread from 16 384 to 100 000 bytes) with
# make_image, encodes each for the eight models and decodes the clean WAV files with
# tavik_fw_decode. Then, in JOBS parallel jobs (default: the machine's cores), changes each
# clean file with sox or ffmpeg the ways listed in `changes` below, runs tavik_fw_listen on the
# result and compares its .bin with the clean decode's, 256-byte block by block. Prints one
# Markdown table: per change and kind, how many recordings came back exact (the .bin equal to
# the clean decode's), how many blocks failed where not all did, and whether the cell is a goal.
# -q: one image of 16 384 bytes. BUILD_DIR (default build/default) holds the built programs;
# WORK_DIR (default BUILD_DIR/robustness) keeps the list of cases and their results.
# Installs sox and ffmpeg with apt-get when missing.
# Not a test: sox and ffmpeg versions change what the codecs do.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
images=5
jobs="$(nproc)"
work=""
while getopts "qn:j:w:" opt; do
  case "$opt" in
    q) images=1 ;;
    n) images="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    w) work="$OPTARG" ;;
    *) echo "usage: $0 [-q] [-n IMAGES] [-j JOBS] [-w WORK_DIR] [BUILD_DIR]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build="$(cd "${1:-$repo/build/default}" && pwd)"
work="${work:-$build/robustness}"

# shellcheck source=bench/install_missing.sh
source "$here/install_missing.sh"
# shellcheck source=bench/failed_blocks.sh
source "$here/failed_blocks.sh"
install_missing sox=sox ffmpeg=ffmpeg

export encoder="$build/encoder/tavik_fw_encode"
export decoder="$build/decoder/tavik_fw_decode"
export listener="$build/listen/tavik_fw_listen"
for program in "$encoder" "$decoder" "$listener"; do
  [[ -x "$program" ]] || { echo "no program $program" >&2; exit 2; }
done

fsk_models=(Fenwa Durn Kadrel Ollis)
qam_models=(Pello Zuvo Trell Mosk)

# id | what the table calls it | FSK goal | QAM goal. A goal is "goal", "stretch" (a goal
# beyond the goals), "excused" (not expected) or "-" (the change does not apply).
changes=(
  "list|WAV re-saved with a LIST chunk (ffmpeg)|goal|goal"
  "extensible|WAVE_FORMAT_EXTENSIBLE|goal|goal"
  "pcm24|24-bit|goal|goal"
  "float|float|goal|goal"
  "flac|FLAC|goal|goal"
  "gain6|gain −6 dB|goal|goal"
  "gain20|gain −20 dB|goal|goal"
  "invert|polarity inverted|goal|goal"
  "lead3|3 frames of lead-in|goal|goal"
  "lead1000|1 000 frames of lead-in|goal|goal"
  "cut|first 0.3 s cut|goal|goal"
  "through48|resampled to 48 kHz and back|goal|goal"
  "lowpass|lowpass 12 kHz (sox, 2 poles)|goal|goal"
  "highpass|highpass 1 kHz (sox, 2 poles)|goal|goal"
  "minphase22|22 050 Hz file, minimum phase (sox rate -M)|goal|goal"
  "rate48|48 kHz file|goal|goal"
  "rate96|96 kHz file|goal|goal"
  "ppm20|clock +20 ppm|goal|goal"
  "ppm300|clock +300 ppm|goal|goal"
  "ppm1000|clock +1 000 ppm|goal|goal"
  "ppm-1000|clock −1 000 ppm|goal|goal"
  "noise30|noise 30 dB below the signal|goal|goal"
  "noise20|noise 20 dB below the signal|goal|goal"
  "noise15|noise 15 dB below the signal|goal|stretch"
  "mp3_128|MP3 128k|goal|excused"
  "mp3_256|MP3 256k|goal|goal"
  "vorbis3|Ogg Vorbis q3|goal|excused"
  "vorbis5|Ogg Vorbis q5|goal|excused"
  "vorbis8|Ogg Vorbis q8|goal|goal"
  "opus64|Opus 64k|goal|excused"
  "opus256|Opus 256k|goal|goal"
  "swap|left and right swapped (FSK: on the right channel)|goal|goal"
  "both|FSK on both channels of a stereo file|goal|-"
)

# Little-endian bytes of a number.
le16() { printf '%b' "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
export -f le16 le32

# The encoder's 16-bit WAV file $1 with the same samples behind a WAVE_FORMAT_EXTENSIBLE
# header, as $2. Neither sox nor ffmpeg writes one for 16-bit mono or stereo.
to_extensible() {
  local channels rate data_bytes
  channels=$(od -An -tu2 -j22 -N2 "$1" | tr -d ' ')
  rate=$(od -An -tu4 -j24 -N4 "$1" | tr -d ' ')
  data_bytes=$(od -An -tu4 -j40 -N4 "$1" | tr -d ' ')
  {
    printf RIFF; le32 $((data_bytes + 60)); printf 'WAVEfmt '; le32 40
    le16 65534; le16 "$channels"; le32 "$rate"; le32 $((rate * channels * 2))
    le16 $((channels * 2)); le16 16; le16 22; le16 16; le32 $((channels == 1 ? 4 : 3))
    printf '\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
    printf data; le32 "$data_bytes"
    tail -c +45 "$1"
  } >"$2"
}
export -f to_extensible

# White noise $3 dB below the power of $1's signal, added; written as float, so that nothing
# clips.
add_noise() {
  local signal_db noise_db
  sox "$1" noise.wav synth whitenoise
  signal_db=$(sox "$1" -n stats 2>&1 | awk '/^RMS lev dB/ {print $4}')
  noise_db=$(sox noise.wav -n stats 2>&1 | awk '/^RMS lev dB/ {print $4}')
  sox -m -v 1 "$1" -v "$(awk -v s="$signal_db" -v n="$noise_db" -v d="$3" \
    'BEGIN {printf "%.6f", 10 ^ ((s - n - d) / 20)}')" noise.wav -e floating-point -b 32 "$2"
  rm -f noise.wav
}
export -f add_noise

# Makes the recording of change $1 from clean file $2 in the current folder; prints its name.
make_recording() {
  local ff=(ffmpeg -nostdin -loglevel error -y -i "$2")
  case "$1" in
    list) "${ff[@]}" -c:a pcm_s16le rec.wav && echo rec.wav ;;
    extensible) to_extensible "$2" rec.wav && echo rec.wav ;;
    pcm24) sox "$2" -b 24 rec.wav && echo rec.wav ;;
    float) sox "$2" -e floating-point -b 32 rec.wav && echo rec.wav ;;
    flac) sox "$2" rec.flac && echo rec.flac ;;
    gain6) sox "$2" rec.wav gain -6 && echo rec.wav ;;
    gain20) sox "$2" rec.wav gain -20 && echo rec.wav ;;
    invert) sox "$2" rec.wav vol -1 2>/dev/null && echo rec.wav ;;
    lead3) sox "$2" rec.wav pad 3s && echo rec.wav ;;
    lead1000) sox "$2" rec.wav pad 1000s && echo rec.wav ;;
    cut) sox "$2" rec.wav trim 0.3 && echo rec.wav ;;
    through48) sox "$2" -r 48000 up.wav && sox up.wav -r 44100 rec.wav && rm up.wav &&
      echo rec.wav ;;
    lowpass) sox "$2" rec.wav lowpass 12000 2>/dev/null && echo rec.wav ;;
    highpass) sox "$2" rec.wav highpass 1000 2>/dev/null && echo rec.wav ;;
    minphase22) sox "$2" rec.wav rate -M 22050 2>/dev/null && echo rec.wav ;;
    rate48) sox "$2" -r 48000 rec.wav && echo rec.wav ;;
    rate96) sox "$2" -r 96000 rec.wav && echo rec.wav ;;
    ppm*)
      # A recorder whose clock runs fast takes more frames per second: played at 44 100,
      # the signal is slower by that much.
      sox "$2" rec.wav speed "$(awk -v p="${1#ppm}" 'BEGIN {printf "%.9f", 1 / (1 + p * 1e-6)}')" &&
        echo rec.wav ;;
    noise*) add_noise "$2" rec.wav "${1#noise}" && echo rec.wav ;;
    mp3_*) "${ff[@]}" -c:a libmp3lame -b:a "${1#mp3_}k" rec.mp3 && echo rec.mp3 ;;
    vorbis*) "${ff[@]}" -c:a libvorbis -q:a "${1#vorbis}" rec.ogg && echo rec.ogg ;;
    opus*) "${ff[@]}" -c:a libopus -b:a "${1#opus}k" rec.opus && echo rec.opus ;;
    swap)
      if (($(soxi -c "$2") == 2)); then sox "$2" rec.wav remix 2 1; else sox "$2" rec.wav remix 0 1; fi &&
        echo rec.wav ;;
    both) sox "$2" -c 2 rec.wav && echo rec.wav ;;
    *) echo "unknown change $1" >&2; return 1 ;;
  esac
}
export -f make_recording

# One recording: prints "change kind exact failed_blocks blocks".
run_case() {
  local change="$1" kind="$2" clean_dir="$3" dir name blocks failed exact=0
  dir="$(mktemp -d "$work/job.XXXXXX")"
  cd "$dir"
  if name="$(make_recording "$change" "$clean_dir/clean.wav" 2>make.err)"; then
    "$listener" -q -o out "$name" >listen.out 2>&1 || true
  else
    echo "cannot make the recording $change of $clean_dir: $(head -n 1 make.err)" >&2
  fi
  blocks=$((($(stat -c %s "$clean_dir/clean.bin") + 255) / 256))
  [[ -f out.bin ]] && cmp -s out.bin "$clean_dir/clean.bin" && exact=1
  failed=$(failed_blocks "$clean_dir/clean.bin" out.bin)
  echo "$change $kind $exact $failed $blocks"
  cd "$work"
  rm -rf "$dir"
}
export -f run_case failed_blocks

mkdir -p "$work"
rm -rf "$work"/clean-* "$work"/job.* "$work/cases" "$work/results"
export work
make_image="$work/make_image"
"${CXX:-c++}" -O2 -std=c++20 -I"$repo" -o "$make_image" "$here/make_image.cc"

# The clean file of each image and model, and what the decoder makes of it.
sizes=()
for ((k = 0; k < images; ++k)); do
  if ((images == 1)); then sizes+=(16384); else
    sizes+=($((16384 + k * (100000 - 16384) / (images - 1))))
  fi
done
echo "images: ${sizes[*]} bytes; encoding and decoding the clean files ..." >&2
clean_dirs=()
for ((k = 0; k < images; ++k)); do
  for model in "${fsk_models[@]}" "${qam_models[@]}"; do
    d="$work/clean-$k-$model"
    mkdir -p "$d"
    "$make_image" random $((k + 1)) "${sizes[$k]}" "$d/clean.img"
    (cd "$d" && "$encoder" -n "$model" clean.img >/dev/null && "$decoder" clean.wav >/dev/null) ||
      { echo "cannot encode and decode $d" >&2; exit 1; }
    # QAM sends a short last block filled up with zero bytes, and its .bin keeps them.
    cmp -s -n "${sizes[$k]}" "$d/clean.bin" "$d/clean.img" ||
      { echo "the clean decode in $d is not the image" >&2; exit 1; }
    clean_dirs+=("$d")
  done
done

list="$work/cases"
: >"$list"
for row in "${changes[@]}"; do
  IFS='|' read -r id _ fsk_goal qam_goal <<<"$row"
  for d in "${clean_dirs[@]}"; do
    model="${d##*-}"
    kind=FSK
    [[ " ${qam_models[*]} " == *" $model "* ]] && kind=QAM
    if [[ $kind == FSK && $fsk_goal == - || $kind == QAM && $qam_goal == - ]]; then continue; fi
    echo "$id $kind $d" >>"$list"
  done
done
echo "$(wc -l <"$list") recordings in $jobs jobs ..." >&2
start=$SECONDS
xargs -P "$jobs" -L 1 bash -c 'run_case "$@"' _ <"$list" >"$work/results"
echo "done in $((SECONDS - start)) s" >&2
# The clean files take hundreds of megabytes; the results stay.
rm -rf "$work"/clean-*

# A cell: exact/total, the failed blocks when not all came back, and the goal.
cell() {
  local id="$1" kind="$2" goal="$3"
  if [[ $goal == - ]]; then echo "-"; return; fi
  awk -v id="$id" -v kind="$kind" -v goal="$goal" '
    $1 == id && $2 == kind {n++; exact += $3; failed += $4; blocks += $5}
    END {
      s = exact "/" n
      if (exact < n) s = s " (" failed " of " blocks " blocks failed)"
      if (goal == "goal") s = s (exact == n ? ", goal met" : ", **goal not met**")
      else if (goal == "stretch") s = s (exact == n ? ", stretch goal met" : ", stretch goal")
      else s = s ", excused"
      print s
    }' "$work/results"
}

echo "| change | FSK (Fenwa, Durn, Kadrel, Ollis) | QAM (Pello, Zuvo, Trell, Mosk) |"
echo "|---|---|---|"
for row in "${changes[@]}"; do
  IFS='|' read -r id label fsk_goal qam_goal <<<"$row"
  echo "| $label | $(cell "$id" FSK "$fsk_goal") | $(cell "$id" QAM "$qam_goal") |"
done
