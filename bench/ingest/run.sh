#!/usr/bin/env bash
# Text extraction of a generated 100-page PDF in the real program (a file dropped on the window,
# extracted by pdf.js in its worker) against pdftotext on the same file, in one run, and the peak
# memory of the page's web process during it. Usage: bench/ingest/run.sh <path-to-velmora>
# Needs web/node_modules (cd web && npm ci) and pdftotext (poppler-utils). RUNS sets the number
# of extractions of each kind (default 7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary}")
command -v pdftotext >/dev/null || { echo "error: pdftotext is missing (apt-get install poppler-utils)" >&2; exit 1; }
run=(xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" node "$here/pdf_extract.mjs")
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
fi
exec "${run[@]}"
