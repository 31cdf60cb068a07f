#!/usr/bin/env bash
# The systemd user units as installed (their ExecStart names the installed
# daemons) pass systemd-analyze verify; templates are verified through the
# instance brxd@stw. Skipped (77) where systemd-analyze is missing.
#
#   verify-units.sh BUILD_DIR
set -euo pipefail
if ! command -v systemd-analyze >/dev/null; then
  echo "verify-units: systemd-analyze not found"
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmo-units.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cmake --install "$1" --prefix "$tmp/prefix" >/dev/null
cd "$tmp/prefix/lib/systemd/user"
units=()
for u in *; do
  case $u in
    *@.service) units+=("${u%@.service}@stw.service") ;;
    *@.socket) units+=("${u%@.socket}@stw.socket") ;;
    *) units+=("$u") ;;
  esac
done
((${#units[@]} >= 8)) || { echo "verify-units: only ${units[*]} installed" >&2; exit 1; }
# %h in the units resolves to this HOME.
HOME=$tmp systemd-analyze --man=no verify "${units[@]}"
echo "verify-units: ${units[*]} verified"
