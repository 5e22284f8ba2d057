#!/usr/bin/env bash
# ./tev during an install, stopped by SIGTERM to the wrapper and by SIGHUP
# to its whole process group (as a closing terminal sends it): tevhost
# takes either as a cancel, the engine rolls back, and the exit status is
# the low byte of 1602 (66), with no uninstall database left.
#
# Usage: tev_stop_signals.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$2
# The test build's tevhost, under a lock of this test's own (wine-run, which
# gives every other test one, is not in between).
export TEV_BUILD_DIR=$build
export TEV_TESTS_PRIVATE_LOCK_SCOPE=tev-stop-$$
WINEPREFIX=$(sed -n 's/^TEV_WINEPREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
source "$source_dir/scripts/wine-env.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tev-stop.XXXXXX")
uninstall_databases() {
  find "$WINEPREFIX/drive_c" -ipath "*/Velto/Installers/uninstall/TEV-STOP-*-$$.db" 2>/dev/null
}
# shellcheck disable=SC2317  # run by the EXIT trap
clean_up() {
  uninstall_databases | while read -r database; do rm -f "$database"; done
  rm -rf "$work"
}
trap clean_up EXIT

status=0
fail() {
  echo "FAILED ($signal): $*"
  sed 's/^/  | /' "$out"
  status=1
}

template=$(winepath -w "$build/tests/ProbeUninstall.db")
for signal in TERM HUP; do
  payload=$work/$signal-payload
  out=$work/$signal.out
  : >"$out"
  if ! wine "$build/bin/write_hold_payload.exe" "$(winepath -w "$payload")" "TEV-STOP-$signal-$$" >"$out" 2>&1; then
    fail "cannot write the payload"
    continue
  fi
  # A session of its own: its process group is the wrapper's and Wine's only.
  setsid "$source_dir/tev" install "$payload" "INSTALLDIR=C:\\tev-stop" "UninstallDBTemplatePath=$template" \
    --log "$work/$signal.log" >"$out" 2>&1 &
  tev=$!
  # The first step holds until the cancel has arrived, so the signal
  # cannot come after the install has ended.
  for ((tries = 0; tries < 1200; tries++)); do
    grep -q 'holding perform' "$out" && break
    kill -0 "$tev" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q 'holding perform' "$out"; then
    kill -KILL -- "-$tev" 2>/dev/null
    fail "the install did not reach its first step"
    continue
  fi
  if [ "$signal" = HUP ]; then kill -HUP -- "-$tev"; else kill -TERM "$tev"; fi
  exit_status=0
  wait "$tev" || exit_status=$?
  [ "$exit_status" -eq 66 ] || fail "exit status $exit_status, not 66 (1602)"
  grep -q 'Cancelled by the user: stopping and rolling back.' "$out" || fail "no cancel was taken"
  grep -q 'was cancelled by the user in .* (exit code 1602)' "$out" || fail "no summary of a cancel"
  grep -q 'holding rollback' "$out" || fail "the first step was not rolled back"
  # Not grep -q: it could end find early, and pipefail take that for no match.
  # shellcheck disable=SC2143
  [ -z "$(uninstall_databases | grep -- "-$signal-")" ] || fail "an uninstall database is left"
done
[ "$status" -eq 0 ] && echo "SIGTERM and SIGHUP rolled the install back"
exit "$status"
