#!/usr/bin/env bash
# Usage: asset_end_to_end_test.sh SOURCE_DIR BUILD_DIR TEVPACK WINEPREFIX CASE
#
# An asset packed by the native tevpack, installed by tevhost (the engine
# extracts it and puts its files in place) and uninstalled by its code, with
# nothing left. CASE is
#   large  a sparse file of 5 GiB and 3 bytes (written with the zip64
#          extension, as it must be), with marks at its start, past 4 GiB
#          and at its end that show the installed file is the source, not
#          merely as long. It needs about 11 GB of free disk, and skips
#          (exit 77) where there is less.
#   zstd   a protected (encrypted) zstd asset: a text of some 70 MB in
#          two frames (64 MiB and the rest, decoded on two workers), a
#          small text in one, a file zstd leaves stored, and thirty small
#          settings files compressed with the asset's dictionary,
#          installed byte for byte.
set -euo pipefail
source_dir=$1 build_dir=$2 tevpack=$3 prefix=$4 case=$5
export WINEPREFIX=$prefix
code="{TEV-ASSET-TEST-$case}"
work_name=tev-asset-$case
work_unix=$prefix/drive_c/$work_name
stage=$build_dir/tests/assets/asset-$case
database="$prefix/drive_c/Program Files (x86)/Common Files/Velto/Installers/uninstall/$code.db"
installed=$work_unix/Product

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
mkdir -p "$stage/files" "$work_unix"

mark() { # FILE OFFSET TEXT
  printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
read_at() { # FILE OFFSET LENGTH
  dd if="$1" bs=1 skip="$2" count="$3" status=none
}

asset_keys='kind = "install-volume"'
case $case in
large)
  # The extracted asset and the installed file exist at once, beside a
  # payload of a few megabytes.
  free_kb=$(df -Pk "$prefix/drive_c" | awk 'NR == 2 { print $4 }')
  if [ "$free_kb" -lt $((11 * 1024 * 1024)) ]; then
    echo "SKIP: $((free_kb / 1024)) MB free on the Wine prefix's disk; a 5 GiB asset needs about 11 GB"
    exit 77
  fi
  size=$((5 * 1024 * 1024 * 1024 + 3))
  truncate -s "$size" "$stage/files/big.bin"
  mark "$stage/files/big.bin" 0 head
  mark "$stage/files/big.bin" $((4 * 1024 * 1024 * 1024 + 7)) past4
  mark "$stage/files/big.bin" $((size - 4)) tail
  ;;
zstd)
  asset_keys='kind = "common"
protected = true
compression = "zstd"
level = 3'
  awk 'BEGIN { for (i = 0; i < 1600000; i++) printf "line %d of a text that zstd makes small\n", (i * 7919) % 100003 }' \
    > "$stage/files/big.txt"
  [ "$(stat -c %s "$stage/files/big.txt")" -gt $((64 * 1024 * 1024)) ] || fail "the text is not past one frame"
  printf 'a small text, a small text, a small text, a small text\n' > "$stage/files/small.txt"
  printf 'x' > "$stage/files/one.bin"
  mkdir "$stage/files/settings"
  for i in $(seq 1 30); do
    awk -v i="$i" 'BEGIN { for (l = 0; l < 120; l++) printf "setting %d = value %d of file %d\n", (l * 7 + i) % 97, l % 13, i }' \
      > "$stage/files/settings/file$i.ini"
  done
  cp -r "$stage/files" "$stage/expected"
  ;;
*) fail "unknown case $case" ;;
esac

cat > "$stage/product.toml" <<TOML
[payload]
name = "Asset test"
version = "1.0"
code = "$code"

[properties]
INSTALLDIR = "[ProgramFiles]\\\\Asset test"

[install]
folders = ["[INSTALLDIR]"]

[assets.app]
$asset_keys

[[files]]
source = "files"
to = "[INSTALLDIR]"
asset = "app"
TOML
"$tevpack" build "$stage/product.toml" -o "$stage/payload" --quiet || fail "tevpack could not build the payload"
rm -rf "$stage/files"

tevhost() {
  "$source_dir/scripts/wine-run" "$prefix" "$build_dir/bin/tevhost.exe" "$@"
}
payload="Z:${stage//\//\\}\\payload"
status=0
tevhost install "$payload" "INSTALLDIR=C:\\$work_name\\Product" --log "C:\\$work_name\\install.log" \
  > "$stage/install.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "install answered $status: $(tail -n 20 "$stage/install.out")"

case $case in
large)
  # The Assets table counts in 32 bits (for progress, and only without
  # TotalSize): the most it holds, and TotalSize the whole.
  counted=$(sqlite3 "$stage/payload/Install.db" "SELECT size FROM Assets")
  [ "$counted" = 2147483647 ] || fail "the Assets row counts $counted bytes"
  total=$(sqlite3 "$stage/payload/Install.db" "SELECT propertyValue FROM Property WHERE propertyName = 'TotalSize'")
  [ "$total" = "$size" ] || fail "TotalSize is $total, not $size"
  big=$installed/big.bin
  [ "$(stat -c %s "$big")" -eq "$size" ] || fail "the installed file has $(stat -c %s "$big") bytes, not $size"
  [ "$(read_at "$big" 0 4)" = head ] || fail "the installed file does not begin as the source"
  [ "$(read_at "$big" $((4 * 1024 * 1024 * 1024 + 7)) 5)" = past4 ] || fail "the installed file differs past 4 GiB"
  [ "$(read_at "$big" $((size - 4)) 4)" = tail ] || fail "the installed file does not end as the source"
  ;;
zstd)
  methods=$(unzip -Z -v "$stage/payload/app.zip" | awk '/^Central directory entry/ { n++ } /compression method:/ { sub(/.*compression method: */, ""); print }' | sort | uniq -c | tr -s ' ' | tr '\n' ';')
  [[ $methods == *"unknown (93)"* && $methods == *"stored"* ]] || fail "the asset holds no zstd or no stored entries: $methods"
  unzip -Z -1 "$stage/payload/app.zip" | grep -qx '.zstd-dictionary' || fail "the asset holds no dictionary"
  [ ! -e "$installed/.zstd-dictionary" ] || fail "the dictionary was installed as a file"
  diff -r "$stage/expected" "$installed" || fail "the installed files differ from the sources"
  ;;
esac

status=0
tevhost uninstall --code "$code" --log "C:\\$work_name\\uninstall.log" > "$stage/uninstall.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "uninstall answered $status: $(tail -n 20 "$stage/uninstall.out")"
[ ! -e "$installed" ] || fail "the uninstall left $(ls -A "$installed")"
[ ! -e "$database" ] || fail "the uninstall database is still there"
echo "asset $case: packed, installed and uninstalled"
