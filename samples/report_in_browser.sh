#!/usr/bin/env bash
# Renders a report of tavik_fw_listen --report in a real browser, for a look by hand: Chromium
# headless (Debian: chromium) takes a screenshot of the whole document, every page, as a PNG.
# Usage: report_in_browser.sh REPORT.svg [OUT.png]   (OUT defaults to REPORT.png)
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "Usage: $0 REPORT.svg [OUT.png]" >&2
  exit 2
fi
svg=$(realpath "$1")
png=$(realpath -m "${2:-${1%.svg}.png}")
browser=$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)
if [ -z "$browser" ]; then
  echo "No Chromium found (Debian: apt-get install chromium)" >&2
  exit 1
fi
# The window as large as the document, which says its size on its root element.
size() { sed -n "s/.*<svg [^>]* $1=\"\\([0-9]*\\)\".*/\\1/p" "$svg" | head -n 1; }
width=$(size width)
height=$(size height)
profile=$(mktemp -d /tmp/tavik_report_browser.XXXXXX)
trap 'rm -rf "$profile"' EXIT
"$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$profile" \
  --window-size="${width:-960},${height:-1200}" --screenshot="$png" "file://$svg" 2>/dev/null
echo "$png"
