# shellcheck shell=bash
# Shared by scripts/bootstrap, scripts/run and scripts/test; sourced, not run.
#
# Every failure names the step it happened in: `begin` names the step,
# the ERR trap reports it once (set -E carries the trap into functions).

set -Eeuo pipefail

tev_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=$tev_root/build/wineprefix
source "$tev_root/scripts/wine-env.sh"
tev_script=$(basename "$0")
tev_step=""

begin() {
  tev_step=$1
  echo "$tev_script: $tev_step"
}

# Names the step quietly: for the checks that only say something when they fail.
quietly_begin() { tev_step=$1; }

fail() {
  echo "$tev_script: $*" >&2
  exit 1
}

# A subshell's failure reaches the main shell, which reports it there.
trap '[ "$BASHPID" = "$$" ] && echo "$tev_script: FAILED during: $tev_step" >&2' ERR

# Under sudo the build tree stays the invoking user's: the apt step runs as
# root, everything else as that user, by this script run again.
run_as_sudo_user() {
  if [ "$(id -u)" -ne 0 ] || [ -z "${SUDO_USER:-}" ] || [ "${SUDO_USER}" = root ]; then
    return 0
  fi
  # scripts/bench needs a few packages more (tev_bench_packages=1).
  "$tev_root/scripts/bootstrap" --packages-only ${tev_bench_packages:+--bench} || exit $?
  # A tree that an earlier run under sudo left to root goes back to its user.
  if [ -d "$tev_root/build" ] && [ "$(stat -c %u "$tev_root/build")" -eq 0 ]; then
    chown -R "$SUDO_UID:$SUDO_GID" "$tev_root/build"
  fi
  echo "$tev_script: going on as $SUDO_USER, who owns the build tree"
  exec sudo -u "$SUDO_USER" -- env ${TEV_TEST_JOBS:+TEV_TEST_JOBS="$TEV_TEST_JOBS"} "$0" "$@"
}

# Configures (the first time) and builds the default preset; the compiler's
# output goes to build/build.log and only its errors are shown.
build_tree() {
  local build=$tev_root/build
  mkdir -p "$build"
  if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$build/build.ninja" ]; then
    begin "configuring the build (CMake)"
  else
    quietly_begin "configuring the build (CMake)"
  fi
  if ! (cd "$tev_root" && cmake --preset default) >"$build/configure.log" 2>&1; then
    grep -E -A8 '^CMake Error' "$build/configure.log" >&2 || tail -n 20 "$build/configure.log" >&2
    echo "$tev_script: the full output is in $build/configure.log" >&2
    false
  fi

  tev_step="building"
  printf '%s: building' "$tev_script"
  local shown=-1 line built total percent status=0
  # Ninja's "[done/total]" lines give the percentage, shown at every tenth.
  (cd "$tev_root" && cmake --build --preset default) >"$build/build.log" 2>&1 &
  local builder=$!
  while [ ! -f "$build/build.log" ]; do sleep 0.1; done
  while kill -0 "$builder" 2>/dev/null; do
    line=$(grep -o '^\[[0-9]*/[0-9]*\]' "$build/build.log" | tail -n 1 || true)
    if [ -n "$line" ]; then
      built=${line#[}; built=${built%%/*}
      total=${line#*/}; total=${total%]}
      percent=$((built * 100 / total / 10 * 10))
      if [ "$percent" -gt "$shown" ]; then
        printf ' %d%%' "$percent"
        shown=$percent
      fi
    fi
    sleep 0.5
  done
  wait "$builder" || status=$?
  if [ "$status" -ne 0 ]; then
    echo " FAILED"
    sed -n '/^FAILED:/,$p' "$build/build.log" | head -n 60 >&2
    echo "$tev_script: the full output is in $build/build.log" >&2
    false
  fi
  if [ "$shown" -lt 0 ] && grep -q '^ninja: no work to do' "$build/build.log"; then
    echo " (up to date)"
  elif [ "$shown" -lt 100 ]; then
    echo " 100%"
  else
    echo
  fi
}
