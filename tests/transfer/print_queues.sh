#!/usr/bin/env bash
# The print queues of the PDF conversion tests (and benchmark), on the real
# CUPS server with the cups-pdf backend. Each build tree has its own queues
# (TAG) and output directory; nothing else of the machine's printing changes,
# and cleanup puts back the lpoptions files the tests might touch.
#
#   print_queues.sh ensure-cupsd           start cupsd when none runs (no service manager in CI)
#   print_queues.sh setup TAG OUTDIR       queues vz-TAG-lite (described "Simpo PDF Creator Lite"),
#                                          vz-TAG-plain (writes into OUTDIR/plain) and
#                                          vz-TAG-nowhere (its output directory cannot be made)
#   print_queues.sh cleanup TAG OUTDIR     remove them, their jobs and settings files
set -uo pipefail

PPD=lsb/usr/cups-pdf/CUPS-PDF_noopt.ppd   # no PPD options: the settings file alone decides
CONF=/etc/cups

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}

ensure_cupsd() {
  if lpstat -r 2>/dev/null | grep -q "is running"; then return 0; fi
  pgrep -x cupsd >/dev/null || as_root /usr/sbin/cupsd || return 1
  for _ in $(seq 50); do
    lpstat -r 2>/dev/null | grep -q "is running" && return 0
    sleep 0.1
  done
  echo "print_queues.sh: cupsd does not answer" >&2
  return 1
}

add_queue() {  # name description out-directory
  as_root lpadmin -p "$1" -E -v "cups-pdf:/$1" -m "$PPD" -o printer-is-shared=no -D "$2" 2>/dev/null || return 1
  printf 'Out %s\nLabel 0\nTitlePref 1\nUserUMask 0022\n' "$3" | as_root tee "$CONF/cups-pdf-$1.conf" >/dev/null
}

remove_queue() {
  as_root cancel -a "$1" 2>/dev/null
  as_root lpadmin -x "$1" 2>/dev/null
  as_root rm -f "$CONF/cups-pdf-$1.conf" "$CONF/.cups-pdf-$1.conf".*
}

saved_lpoptions() { echo "$1/lpoptions.saved"; }

case "${1:-}" in
  ensure-cupsd)
    ensure_cupsd ;;
  setup)
    tag=${2:?TAG}; out=${3:?OUTDIR}
    ensure_cupsd || exit 1
    mkdir -p "$out/plain"
    if [ -f "$CONF/lpoptions" ]; then cp -p "$CONF/lpoptions" "$(saved_lpoptions "$out")"
    else touch "$out/lpoptions.absent"; fi
    add_queue "vz-$tag-lite" "Simpo PDF Creator Lite" "$out/lite" &&
      add_queue "vz-$tag-plain" "Vidozozir test PDF" "$out/plain" &&
      add_queue "vz-$tag-nowhere" "Vidozozir test PDF nowhere" "/proc/vidozozir-nowhere" ;;
  cleanup)
    tag=${2:?TAG}; out=${3:?OUTDIR}
    for q in lite plain nowhere; do remove_queue "vz-$tag-$q"; done
    if [ -f "$(saved_lpoptions "$out")" ]; then
      as_root cp -p "$(saved_lpoptions "$out")" "$CONF/lpoptions"
      rm -f "$(saved_lpoptions "$out")"
    elif [ -f "$out/lpoptions.absent" ]; then
      as_root rm -f "$CONF/lpoptions"
      rm -f "$out/lpoptions.absent"
    fi
    exit 0 ;;
  *)
    sed -n '2,13p' "$0" >&2; exit 2 ;;
esac
