#!/usr/bin/env bash
# The installed tree on its own. Installs the build into a temporary prefix,
# checks that no installed file names the source or build tree and that every
# RUNPATH is relative to $ORIGIN, then runs the token road from the prefix
# alone on a fresh platform root: velmo-extctl register, the three daemons
# from libexec/velmo, a key created, a digest signed and the signature
# checked with openssl. Where a private mount namespace can be made, the
# source and build trees are hidden behind an empty tmpfs for the road.
#
#   install-road.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

if [[ ${1:-} == --road ]]; then
  prefix=$2
  root=$3
  work=$root/road-files
  mkdir -p "$work"
  export VELMO_ROOT=$root VELMO_LOG_LEVEL=error
  export PATH=$prefix/bin:/usr/bin:/bin
  unset LD_LIBRARY_PATH
  pids=()
  cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
      kill -TERM "${pids[i]}" 2>/dev/null || continue
      for _ in $(seq 100); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "${pids[i]}" 2>/dev/null || true
      wait "${pids[i]}" 2>/dev/null || true
    done
  }
  trap cleanup EXIT
  wait_socket() {
    for _ in $(seq 600); do
      [[ -S "$root/run/$1.sock" ]] && return 0
      sleep 0.05
    done
    echo "install-road: $1 did not come up" >&2
    cat "$root"/*.log >&2 || true
    return 1
  }
  start() {
    "$@" 2>>"$root/$(basename "$1").log" &
    pids+=($!)
  }

  velmo-extctl register >/dev/null
  [[ -f $root/entitlements/quorbel.json && -f $root/entitlements/brxd.json ]]
  listed=$(velmo-extctl list)
  [[ $listed == com.velmo.Brellix.quorbel* ]]
  # Registering again changes nothing: the plug-in UUID stays, so brxd does
  # not take the driver for a new one.
  velmo-extctl register >/dev/null
  [[ $(velmo-extctl list) == "$listed" ]]

  start "$prefix/libexec/velmo/velmo-kerneld"
  start "$prefix/libexec/velmo/velmo-notifyd"
  wait_socket velmo-kerneld
  wait_socket com.velmo.notifyd
  start "$prefix/libexec/velmo/brxd" -stw
  wait_socket com.velmo.brx.token-server

  tokenctl() { velmo-tokenctl --timeout 60 "$@"; }
  tokenctl endpoint >/dev/null
  tokenctl create "$work/key.id" "$work/key.pem" >/dev/null
  printf 'installed, not built' | openssl dgst -sha256 -binary >"$work/digest.bin"
  tokenctl sign "$work/key.id" "$work/digest.bin" "$work/sig.der" >/dev/null
  openssl pkeyutl -verify -pubin -inkey "$work/key.pem" -in "$work/digest.bin" -sigfile "$work/sig.der" >/dev/null
  tokenctl delete "$work/key.id" >/dev/null
  # The driver extension that served the road is the installed one.
  [[ $(velmo-extctl show com.velmo.Brellix.quorbel) == *"$prefix/libexec/velmo/quorbel"* ]]
  echo "install-road: the token road ran from $prefix"
  exit 0
fi

build=$(cd "$1" && pwd -P)
src=$(cd "$2" && pwd -P)
# The same trees as spelled through any symlink on the way.
build_named=$(cd "$1" && pwd -L)
src_named=$(cd "$2" && pwd -L)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmo-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

for f in bin/velmo-extctl bin/velmo-tokenctl bin/brxctl libexec/velmo/brxd libexec/velmo/velmo-kerneld \
         libexec/velmo/velmo-notifyd libexec/velmo/quorbel share/velmo/extensions/quorbel.json \
         share/velmo/entitlements/quorbel.json share/velmo/entitlements/brxd.json \
         lib/systemd/user/velmo-kerneld.service lib/systemd/user/velmo-kerneld.socket \
         lib/systemd/user/brxd@.service lib/systemd/user/brxd-token-server@.socket; do
  [[ -e $prefix/$f ]] || { echo "install-road: $f was not installed" >&2; exit 1; }
done
ls "$prefix"/lib*/velmo/libvelmo_foundation.so >/dev/null

# Nothing installed names the trees it came from (paths, RPATHs, debug info).
# The compiler's address and undefined-behaviour instrumentation records each
# source path as given, whatever the prefix maps say: in such a build only the
# files that are not code are held to it (RUNPATHs are checked below).
named=$(grep -rlF -e "$src" -e "$build" -e "$src_named" -e "$build_named" "$prefix" || true)
if [[ ${VELMO_INSTALL_SANITIZED:-} == 1 && -n $named ]]; then
  named=$(while IFS= read -r f; do head -c 4 "$f" | grep -q 'ELF' || echo "$f"; done <<<"$named")
  echo "install-road: sanitized build; source paths inside instrumented code are not checked"
fi
if [[ -n $named ]]; then
  echo "$named"
  echo "install-road: the files above name the source or build tree" >&2
  exit 1
fi
while IFS= read -r f; do
  if head -c 4 "$f" | grep -q 'ELF'; then
    runpath=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    if [[ -n $runpath && $runpath != '$ORIGIN'* ]]; then
      echo "install-road: $f has RUNPATH $runpath" >&2
      exit 1
    fi
  fi
done < <(find "$prefix" -type f)

cp "$0" "$tmp/road.sh"
# Sanitizer options may name a suppressions file in the source tree, which
# the road cannot see: it gets a copy.
if [[ ${TSAN_OPTIONS:-} == *suppressions=* ]]; then
  supp=${TSAN_OPTIONS##*suppressions=}
  supp=${supp%%:*}
  cp "$supp" "$tmp/tsan.supp"
  export TSAN_OPTIONS=${TSAN_OPTIONS/suppressions=$supp/suppressions=$tmp/tsan.supp}
fi
root=$tmp/root
mkdir -p "$root"
if unshare -m true 2>/dev/null; then
  # The road runs with the source and build trees out of sight.
  unshare -m bash -c 'cd / && mount -t tmpfs -o ro tmpfs "$1" && { [[ $2 == "$1"/* ]] || mount -t tmpfs -o ro tmpfs "$2"; } &&
                      exec bash "$3" --road "$4" "$5"' _ "$src" "$build" "$tmp/road.sh" "$prefix" "$root"
else
  echo "install-road: no private mount namespace; the build tree stays visible during the road"
  bash "$tmp/road.sh" --road "$prefix" "$root"
fi
