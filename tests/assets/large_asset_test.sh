#!/usr/bin/env bash
# Usage: large_asset_test.sh SOURCE_DIR BUILD_DIR TEVPACK WINEPREFIX
#
# An asset past 4 GiB, end to end: tevpack packs a sparse file of 5 GiB and
# 3 bytes (with the zip64 extension, as it must), tevhost installs it (the
# engine extracts the whole file and puts it in place) and uninstalls it
# by its code. Marks at its start, past 4 GiB and at its end show that the
# installed file is the source, not merely as long. It needs about 11 GB of
# free disk, and skips (exit 77) where there is less.
set -euo pipefail
source_dir=$1 build_dir=$2 tevpack=$3 prefix=$4
export WINEPREFIX=$prefix
code='{TEV-LARGE-ASSET-TEST}'
work_name=tev-large-asset
work_unix=$prefix/drive_c/$work_name
stage=$build_dir/tests/assets/large-asset
database="$prefix/drive_c/Program Files (x86)/Common Files/Velto/Installers/uninstall/$code.db"
size=$((5 * 1024 * 1024 * 1024 + 3))

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
clean() {
  rm -rf "$work_unix" "$stage"
  rm -f "$database"
}
trap clean EXIT
clean

# The extracted asset and the installed file exist at once, beside a
# payload of a few megabytes.
free_kb=$(df -Pk "$prefix/drive_c" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((11 * 1024 * 1024)) ]; then
  echo "SKIP: $((free_kb / 1024)) MB free on the Wine prefix's disk; a 5 GiB asset needs about 11 GB"
  exit 77
fi

mark() { # FILE OFFSET TEXT
  printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
read_at() { # FILE OFFSET LENGTH
  dd if="$1" bs=1 skip="$2" count="$3" status=none
}
mkdir -p "$stage/files" "$work_unix"
big=$stage/files/big.bin
truncate -s "$size" "$big"
mark "$big" 0 head
mark "$big" $((4 * 1024 * 1024 * 1024 + 7)) past4
mark "$big" $((size - 4)) tail
cat > "$stage/large.toml" <<'TOML'
[payload]
name = "Large asset"
version = "1.0"
code = "{TEV-LARGE-ASSET-TEST}"

[properties]
INSTALLDIR = "[ProgramFiles]\\Large asset"

[install]
folders = ["[INSTALLDIR]"]

[assets.app]
kind = "install-volume"

[[files]]
source = "files/big.bin"
to = "[INSTALLDIR]"
asset = "app"
TOML
"$tevpack" build "$stage/large.toml" -o "$stage/payload" --quiet || fail "tevpack could not build the payload"
rm -f "$big"
# The Assets table counts in 32 bits (for progress, and only without
# TotalSize): the most it holds, and TotalSize the whole.
counted=$(sqlite3 "$stage/payload/Install.db" "SELECT size FROM Assets")
[ "$counted" = 2147483647 ] || fail "the Assets row counts $counted bytes"
total=$(sqlite3 "$stage/payload/Install.db" "SELECT propertyValue FROM Property WHERE propertyName = 'TotalSize'")
[ "$total" = "$size" ] || fail "TotalSize is $total, not $size"

tevhost() {
  "$source_dir/scripts/wine-run" "$prefix" "$build_dir/bin/tevhost.exe" "$@"
}
payload="Z:${stage//\//\\}\\payload"
install_dir="C:\\$work_name\\Large asset"
status=0
tevhost install "$payload" "INSTALLDIR=$install_dir" --log "C:\\$work_name\\install.log" > "$stage/install.out" 2>&1 ||
  status=$?
[ "$status" -eq 0 ] || fail "install answered $status: $(tail -n 20 "$stage/install.out")"
installed=$work_unix/Large\ asset/big.bin
[ "$(stat -c %s "$installed")" -eq "$size" ] || fail "the installed file has $(stat -c %s "$installed") bytes, not $size"
[ "$(read_at "$installed" 0 4)" = head ] || fail "the installed file does not begin as the source"
[ "$(read_at "$installed" $((4 * 1024 * 1024 * 1024 + 7)) 5)" = past4 ] || fail "the installed file differs past 4 GiB"
[ "$(read_at "$installed" $((size - 4)) 4)" = tail ] || fail "the installed file does not end as the source"

status=0
tevhost uninstall --code "$code" --log "C:\\$work_name\\uninstall.log" > "$stage/uninstall.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "uninstall answered $status: $(tail -n 20 "$stage/uninstall.out")"
[ ! -e "$work_unix/Large asset" ] || fail "the uninstall left $(ls -A "$work_unix/Large asset")"
[ ! -e "$database" ] || fail "the uninstall database is still there"
echo "large asset: a file of $size bytes packed, installed and uninstalled"
