#!/usr/bin/env bash
# How often tavik_fw_listen gets the image back from recordings that sound cards, converters
# and codecs have changed, for every model.
#
#   bench/listen_robustness.sh [-q] [-v] [-n IMAGES] [-i IMAGE_LIST] [-m MODELS] [-c CHANGES]
#                              [-j JOBS] [-w WORK_DIR] [BUILD_DIR]
#
# Makes seeded random images with make_image, encodes each for every model chosen and decodes
# the clean WAV files with tavik_fw_decode. Then, in JOBS parallel jobs (default: the machine's
# cores), changes each clean file with sox or ffmpeg the ways listed in `changes` below, runs
# tavik_fw_listen on the result and compares its .bin with the clean decode's, 256-byte block by
# block. Prints one Markdown table: per change and kind, how many recordings came back exact
# (the .bin equal to the clean decode's), how many blocks failed where not all did, and whether
# the cell is a goal; then how many unsure repairs the listener took held the clean block and
# how many did not; with -v, then one line per recording that did not come back exact.
# What it runs:
#   -n IMAGES      that many images (default 5), sizes spread from 16 384 to 100 000 bytes, seeds
#                  1, 2, ...; -q: one image of 16 384 bytes;
#   -i IMAGE_LIST  instead, the images as a list of SEED:BYTES, each sent for every model, or
#                  SEED:BYTES:MODEL, sent for that model only;
#   -m MODELS      the models (default all eight), e.g. "Pello Zuvo Trell Mosk";
#   -c CHANGES     the changes by id (default the rows that are goals), or "all".
# BUILD_DIR (default build/default) holds the built programs; WORK_DIR (default
# BUILD_DIR/robustness) keeps the list of cases and their results.
# Installs sox and ffmpeg with apt-get when missing.
# Not a test: sox and ffmpeg versions change what the codecs do.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
images=5
image_list=""
models=""
only=""
verbose=0
jobs="$(nproc)"
work=""
usage="usage: $0 [-q] [-v] [-n IMAGES] [-i IMAGE_LIST] [-m MODELS] [-c CHANGES] [-j JOBS]"
usage+=" [-w WORK_DIR] [BUILD_DIR]"
while getopts "qvn:i:m:c:j:w:" opt; do
  case "$opt" in
    q) images=1 ;;
    v) verbose=1 ;;
    n) images="$OPTARG" ;;
    i) image_list="$OPTARG" ;;
    m) models="$OPTARG" ;;
    c) only="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    w) work="$OPTARG" ;;
    *) echo "$usage" >&2; exit 2 ;;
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
models="${models:-${fsk_models[*]} ${qam_models[*]}}"
kind_of() { if [[ " ${qam_models[*]} " == *" $1 "* ]]; then echo QAM; else echo FSK; fi; }
for model in $models; do
  [[ " ${fsk_models[*]} ${qam_models[*]} " == *" $model "* ]] ||
    { echo "unknown model $model (the models: ${fsk_models[*]} ${qam_models[*]})" >&2; exit 2; }
done

# id | what the table calls it | FSK goal | QAM goal. A goal is "goal", "stretch" (a goal
# beyond the goals), "excused" (not expected), "seen" (no goal: measured to see how far the
# receiver goes; left out unless named in -c, or -c all) or "-" (the change does not apply).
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
  "ch6|6 channels, the line on 3 and 4 (FSK: on 5), the rest silent|goal|goal"
  "ch8|8 channels, the line on 8 then 7 (FSK: on 8), the rest silent|goal|goal"
  "ch51|5.1 FLAC in Matroska (read through FFmpeg), the line on the rear pair (FSK: on the centre)|goal|goal"
  "mp3_320|MP3 320k|seen|seen"
  "mp3_256lr|MP3 256k, left and right coded apart|-|seen"
  "mp3_64|MP3 64k|seen|-"
  "vorbis1|Ogg Vorbis q1|seen|-"
  "vorbis6|Ogg Vorbis q6|seen|seen"
  "opus48|Opus 48k|seen|-"
  "aac128|AAC 128k (decoded to float WAV by ffmpeg)|seen|-"
  "band|highpass 300 Hz and lowpass 8 kHz (sox)|seen|-"
  "gain30|gain −30 dB|seen|-"
)
# The changes chosen: by -c, else every row with a goal.
chosen=()
for row in "${changes[@]}"; do
  IFS='|' read -r id _ fsk_goal qam_goal <<<"$row"
  if [[ -n $only && $only != all ]]; then
    [[ " $only " == *" $id "* ]] || continue
  elif [[ -z $only ]]; then
    [[ $fsk_goal$qam_goal == @(seen|-)@(seen|-) ]] && continue
  fi
  chosen+=("$row")
done
for id in $only; do
  [[ $id == all || " ${changes[*]} " == *" $id|"* ]] || { echo "unknown change $id" >&2; exit 2; }
done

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
# clips. The same noise on every run (-R).
add_noise() {
  local signal_db noise_db
  sox -R "$1" noise.wav synth whitenoise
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
    mp3_256lr) "${ff[@]}" -c:a libmp3lame -b:a 256k -joint_stereo 0 rec.mp3 && echo rec.mp3 ;;
    mp3_*) "${ff[@]}" -c:a libmp3lame -b:a "${1#mp3_}k" rec.mp3 && echo rec.mp3 ;;
    vorbis*) "${ff[@]}" -c:a libvorbis -q:a "${1#vorbis}" rec.ogg && echo rec.ogg ;;
    opus*) "${ff[@]}" -c:a libopus -b:a "${1#opus}k" rec.opus && echo rec.opus ;;
    swap)
      if (($(soxi -c "$2") == 2)); then sox "$2" rec.wav remix 2 1; else sox "$2" rec.wav remix 0 1; fi &&
        echo rec.wav ;;
    both) sox "$2" -c 2 rec.wav && echo rec.wav ;;
    ch6)
      if (($(soxi -c "$2") == 2)); then sox "$2" rec.wav remix 0 0 1 2 0 0; else
        sox "$2" rec.wav remix 0 0 0 0 1 0; fi && echo rec.wav ;;
    ch8)
      if (($(soxi -c "$2") == 2)); then sox "$2" rec.wav remix 0 0 0 0 0 0 2 1; else
        sox "$2" rec.wav remix 0 0 0 0 0 0 0 1; fi && echo rec.wav ;;
    ch51)
      local to="FL=0*c0|FR=0*c0|FC=c0|LFE=0*c0|BL=0*c0|BR=0*c0"
      (($(soxi -c "$2") == 2)) && to="FL=0*c0|FR=0*c0|FC=0*c0|LFE=0*c0|BL=c0|BR=c1"
      "${ff[@]}" -af "pan=5.1|$to" -c:a flac rec.mka && echo rec.mka ;;
    # libsndfile reads no AAC: the decoded samples, as float so that nothing clips.
    aac128) "${ff[@]}" -c:a aac -b:a 128k rec.m4a &&
      ffmpeg -nostdin -loglevel error -y -i rec.m4a -c:a pcm_f32le rec.wav && rm rec.m4a &&
      echo rec.wav ;;
    band) sox "$2" -e floating-point -b 32 rec.wav highpass 300 lowpass 8000 && echo rec.wav ;;
    gain30) sox "$2" rec.wav gain -30 && echo rec.wav ;;
    *) echo "unknown change $1" >&2; return 1 ;;
  esac
}
export -f make_recording

# One recording: prints "change kind exact failed_blocks blocks clean_dir status unsure_right
# unsure_wrong".
run_case() {
  local change="$1" kind="$2" clean_dir="$3" dir name blocks failed exact=0 status=- seq at
  local right=0 wrong=0
  dir="$(mktemp -d "$work/job.XXXXXX")"
  cd "$dir"
  if name="$(make_recording "$change" "$clean_dir/clean.wav" 2>make.err)"; then
    status=0
    "$listener" -q -o out "$name" >listen.out 2>&1 || status=$?
  else
    echo "cannot make the recording $change of $clean_dir: $(head -n 1 make.err)" >&2
  fi
  blocks=$((($(stat -c %s "$clean_dir/clean.bin") + 255) / 256))
  [[ -f out.bin ]] && cmp -s out.bin "$clean_dir/clean.bin" && exact=1
  failed=$(failed_blocks "$clean_dir/clean.bin" out.bin)
  # An unsure repair is right when its block of the .bin is the clean one (blocks count from 1).
  for seq in $(sed -n 's/^Unsurely repaired block 0x\([0-9a-f]*\):.*/\1/p' listen.out \
    2>/dev/null); do
    at=$(((16#$seq - 1) * 256))
    if cmp -s -n 256 -i "$at:$at" "$clean_dir/clean.bin" out.bin; then right=$((right + 1)); else
      wrong=$((wrong + 1))
    fi
  done
  echo "$change $kind $exact $failed $blocks ${clean_dir##*/clean-} $status $right $wrong"
  cd "$work"
  rm -rf "$dir"
}
export -f run_case failed_blocks

mkdir -p "$work"
rm -rf "$work"/clean-* "$work"/job.* "$work/cases" "$work/results"
export work
"$here/build_make_image.sh" "$work"
make_image="$work/make_image"

# The images, as SEED:BYTES or SEED:BYTES:MODEL.
if [[ -z $image_list ]]; then
  for ((k = 0; k < images; ++k)); do
    if ((images == 1)); then bytes=16384; else
      bytes=$((16384 + k * (100000 - 16384) / (images - 1)))
    fi
    image_list+=" $((k + 1)):$bytes"
  done
fi
# The clean file of each image and model, and what the decoder makes of it.
echo "images: $image_list; models: $models; encoding and decoding the clean files ..." >&2
clean_dirs=()
for image in $image_list; do
  IFS=: read -r seed bytes for_model <<<"$image"
  for model in $models; do
    [[ -z $for_model || ${for_model,,} == "${model,,}" ]] || continue
    d="$work/clean-$model-$seed-$bytes"
    mkdir -p "$d"
    "$make_image" random "$seed" "$bytes" "$d/clean.img"
    (cd "$d" && "$encoder" -n "$model" clean.img >/dev/null && "$decoder" clean.wav >/dev/null) ||
      { echo "cannot encode and decode $d" >&2; exit 1; }
    # QAM sends a short last block filled up with zero bytes, and its .bin keeps them.
    cmp -s -n "$bytes" "$d/clean.bin" "$d/clean.img" ||
      { echo "the clean decode in $d is not the image" >&2; exit 1; }
    clean_dirs+=("$d")
  done
done
((${#clean_dirs[@]})) || { echo "no image for the models $models" >&2; exit 2; }

list="$work/cases"
: >"$list"
for row in "${chosen[@]}"; do
  IFS='|' read -r id _ fsk_goal qam_goal <<<"$row"
  for d in "${clean_dirs[@]}"; do
    model="${d##*/clean-}"
    kind=$(kind_of "${model%%-*}")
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

# A cell: exact/total, the failed blocks when not all came back, the exact ones whose run
# still ended with status 1 (an unsure repair), and the goal.
cell() {
  local id="$1" kind="$2" goal="$3"
  if [[ $goal == - ]]; then echo "-"; return; fi
  awk -v id="$id" -v kind="$kind" -v goal="$goal" '
    $1 == id && $2 == kind {n++; exact += $3; failed += $4; blocks += $5; unsure += $3 && $7 != 0}
    END {
      s = exact "/" n
      if (exact < n) s = s " (" failed " of " blocks " blocks failed)"
      if (unsure > 0) s = s " (" unsure " of them with status 1)"
      if (goal == "goal") s = s (exact == n ? ", goal met" : ", **goal not met**")
      else if (goal == "stretch") s = s (exact == n ? ", stretch goal met" : ", stretch goal")
      else if (goal == "excused") s = s ", excused"
      print s
    }' "$work/results"
}

# A column for each kind among the models chosen.
kinds=()
header=""
rule=""
for kind in FSK QAM; do
  names=()
  for model in $models; do [[ $(kind_of "$model") == "$kind" ]] && names+=("$model"); done
  ((${#names[@]})) || continue
  kinds+=("$kind")
  joined="${names[*]}"
  header+=" $kind (${joined// /, }) |"
  rule+="---|"
done
echo "| change |$header"
echo "|---|$rule"
for row in "${chosen[@]}"; do
  IFS='|' read -r id label fsk_goal qam_goal <<<"$row"
  line="| $label |"
  for kind in "${kinds[@]}"; do
    if [[ $kind == FSK ]]; then line+=" $(cell "$id" FSK "$fsk_goal") |"; else
      line+=" $(cell "$id" QAM "$qam_goal") |"
    fi
  done
  echo "$line"
done
awk '{right += $8; wrong += $9}
  END {printf "\nUnsure repairs taken: %d right, %d wrong\n", right, wrong}' "$work/results"
if ((verbose)); then
  echo
  awk '$3 != 1 {printf "not exact: %s, %s: %d of %d blocks failed\n", $1, $6, $4, $5}' \
    "$work/results" | sort
fi
