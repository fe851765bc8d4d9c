# shellcheck shell=bash
# Sourced by the listener's bench scripts. failed_blocks CLEAN REBUILT: prints how many 256-byte
# blocks of CLEAN the REBUILT image does not hold exactly: blocks with a differing byte, and
# those REBUILT is too short to hold whole (all of them when it is missing).
failed_blocks() {
  local clean="$1" rebuilt="$2"
  local size total
  size=$(stat -c %s "$clean")
  total=$(((size + 255) / 256))
  if [[ ! -f "$rebuilt" ]]; then
    echo "$total"
    return
  fi
  # The blocks REBUILT holds to their end; the last one of CLEAN may be short (FSK images).
  local rebuilt_size whole
  rebuilt_size=$(stat -c %s "$rebuilt")
  whole=$((rebuilt_size >= size ? total : rebuilt_size / 256))
  (cmp -l "$clean" "$rebuilt" 2>/dev/null || true) |
    awk -v whole="$whole" -v total="$total" \
      '{b = int(($1 - 1) / 256); if (b < whole && !(b in seen)) {seen[b]; n++}}
       END {print n + total - whole}'
}
