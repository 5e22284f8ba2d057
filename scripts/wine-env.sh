# shellcheck shell=bash
# Sourced by everything here that runs Wine (scripts/common.sh,
# scripts/wine-run, ./tev), once WINEPREFIX is set.

# Wine maps Windows file names to Unix ones through the Unix locale; without
# a UTF-8 one no file name outside ASCII can be made. C.UTF-8 exists on
# every Debian.
export WINEDEBUG=-all LC_ALL=C.UTF-8
unset LANGUAGE

# Debian's Wine keeps the name of its server's folder (in $TMPDIR or /tmp)
# in the prefix. A prefix that root used before handing it over with chown
# names root's folder, which nobody else may enter; without the name Wine
# makes a folder of the user's own. Not for ctest's runs: many start at once.
tev_adopt_wine_prefix() {
  local file=$WINEPREFIX/wineserver name
  [ -f "$file" ] || return 0
  name=$(cat "$file" 2>/dev/null) || return 0
  [ -n "$name" ] || return 0
  local dir=${TMPDIR:-/tmp}/$name
  if [ -e "$dir" ] && [ ! -O "$dir" ]; then
    rm -f "$file"
  fi
}
