#!/usr/bin/env bash
# Usage: sdk_sample_test.sh SOURCE_DIR BUILD_DIR WINEPREFIX
#
# 1. cmake --install lays the SDK out in a folder of the test's own.
# 2. examples/command-library configures and builds with nothing but that
#    folder on CMAKE_PREFIX_PATH, and installs its DLL beside the engine.
# 3. The installed tevhost installs the sample payload: the notes are
#    written, and the uninstall database holds the undo tables the library
#    described, which the template lacks, with their CommandLib rows.
# 4. The installed tevhost uninstalls it by its code, with a property that
#    a bracketed part of the folder's name names: nothing is left.
# 5. The library built with a wrong toolchain tag is refused with both
#    tags named, and the install is rolled back.
set -euo pipefail
source_dir=$1 build_dir=$2 prefix=$3
export WINEPREFIX=$prefix
work=$build_dir/sdk-test
code='{5A3B0001-SAMPLE-NOTES}'
install_name=tev-sdk-sample
install_unix=$prefix/drive_c/$install_name
# A folder name with a token no property fills at the install, and one
# does at the uninstall: undo rows must be taken as written.
leaf='Sample Notes [EDITION]'
install_dir="C:\\$install_name\\$leaf"
database="$prefix/drive_c/Program Files (x86)/Common Files/Velto/Installers/uninstall/$code.db"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
windows_path() {
  local path=${1//\//\\}
  echo "Z:$path"
}
tevhost() {
  local sdk=$1
  shift
  "$source_dir/scripts/wine-run" "$prefix" "$sdk/bin/tevhost.exe" "$@"
}
clean_machine() {
  rm -rf "$install_unix"
  rm -f "$database"
}
trap clean_machine EXIT

rm -rf "$work"
mkdir -p "$work"
clean_machine

# 1
cmake --install "$build_dir" --prefix "$work/sdk" > "$work/install-sdk.log"
for file in include/tev/library.h include/tev/engine.h include/tev/exit_codes.h include/tev/std_commands.h lib/TEVEngine.lib \
            lib/cmake/TEV/TEVConfig.cmake bin/TEVEngine.dll bin/libstdc++-6.dll uninstall/Uninstall.db \
            bin/tevpack bin/tevpack.exe share/doc/TEV/manifest.md share/doc/TEV/writing-a-host.md \
            share/TEV/examples/command-library/CMakeLists.txt; do
  [ -f "$work/sdk/$file" ] || fail "the SDK lacks $file"
done
# Nothing private: every header of the SDK compiles on its own, with
# nothing but the SDK on the include path.
for header in "$work"/sdk/include/tev/*.h; do
  echo "#include \"tev/$(basename "$header")\"" |
    i686-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I "$work/sdk/include" -x c++ - ||
    fail "$(basename "$header") does not compile alone"
done

# 2
cmake -S "$source_dir/examples/command-library" -B "$work/sample" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/sdk/lib/cmake/TEV/toolchain-mingw-i686.cmake" \
  -DCMAKE_PREFIX_PATH="$work/sdk" -DCMAKE_BUILD_TYPE=Release > "$work/sample-configure.log" ||
  fail "the sample does not configure: $(cat "$work/sample-configure.log")"
cmake --build "$work/sample" > "$work/sample-build.log" || fail "the sample does not build: $(cat "$work/sample-build.log")"
if grep -q -e "$source_dir/src" -e "$source_dir/include" "$work/sample/build.ninja"; then
  fail "the sample was built with the engine's source tree on its include path"
fi
cmake --install "$work/sample" --prefix "$work/sdk" > /dev/null
# Debian's plain i686-w64-mingw32-g++ (the win32 thread model) is refused
# when the library is configured, not when it is installed on a user's machine.
if command -v i686-w64-mingw32-g++-win32 > /dev/null; then
  if cmake -S "$source_dir/examples/command-library" -B "$work/sample-win32" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
       -DCMAKE_C_COMPILER=i686-w64-mingw32-gcc-win32 -DCMAKE_CXX_COMPILER=i686-w64-mingw32-g++-win32 \
       -DCMAKE_PREFIX_PATH="$work/sdk" > "$work/sample-win32.log" 2>&1; then
    fail "the sample configures with the win32 thread model's compiler"
  fi
  tr -s ' \n' '  ' < "$work/sample-win32.log" | grep -q "has the win32 thread model, not posix" ||
    fail "configuring with the win32 thread model's compiler does not say why: $(cat "$work/sample-win32.log")"
fi

# The SDK's own tevpack builds the sample's payload.
"$work/sdk/bin/tevpack" build "$work/sdk/share/TEV/examples/command-library/payload/notes.toml" -o "$work/payload" \
  --quiet
payload=$(windows_path "$work/payload")

# 3
mkdir -p "$install_unix"
status=0
tevhost "$work/sdk" install "$payload" "INSTALLDIR=$install_dir" --log "C:\\$install_name\\install.log" \
  > "$work/install.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "install answered $status: $(cat "$work/install.out")"
# Both libraries carry the tag of the toolchain that built the engine.
! grep -q DS072 "$install_unix/install.log" || fail "a library has no toolchain tag: $(grep DS072 "$install_unix/install.log")"
notes=$install_unix/$leaf/notes.txt
expected=$(printf 'Notes of %s\r\nIt'"'"'s a sample: quotes '"'"' and all\r\n' "$install_dir")
[ "$(cat "$notes")" = "$expected" ] || fail "notes.txt holds '$(cat "$notes")'"
[ -f "$database" ] || fail "no uninstall database"
schema=$(sqlite3 "$database" ".schema TrimNote")
[[ $schema == *'"path" TEXT, "size" INTEGER'* ]] || fail "TrimNote is not as described: $schema"
rows=$(sqlite3 "$database" "SELECT command || '|' || library || '|' || number FROM CommandLib WHERE library = 'SampleCommands' ORDER BY command")
[ "$rows" = $'RemoveNote|SampleCommands|3\nTrimNote|SampleCommands|4' ] || fail "CommandLib rows: $rows"
# The size the note had before the line was appended.
size=$(sqlite3 "$database" "SELECT size FROM TrimNote")
[ "$size" = "$(($(printf 'Notes of %s\r\n' "$install_dir" | wc -c)))" ] || fail "TrimNote size $size"

# 4
status=0
tevhost "$work/sdk" uninstall --code "$code" EDITION=Home --log "C:\\$install_name\\uninstall.log" \
  > "$work/uninstall.out" 2>&1 ||
  status=$?
[ "$status" -eq 0 ] || fail "uninstall answered $status: $(cat "$work/uninstall.out")"
[ ! -e "$install_unix/$leaf" ] || fail "the uninstall left $(ls -A "$install_unix/$leaf")"
[ ! -e "$database" ] || fail "the uninstall database is still there"

# 5
cp -a "$work/sdk" "$work/sdk-wrong"
cmake -S "$source_dir/examples/command-library" -B "$work/sample-wrong" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/sdk/lib/cmake/TEV/toolchain-mingw-i686.cmake" \
  -DCMAKE_PREFIX_PATH="$work/sdk" -DCMAKE_BUILD_TYPE=Release -DSAMPLE_TOOLCHAIN_TAG=x86_64/msvc/msvcstl/msvc/native \
  > /dev/null
cmake --build "$work/sample-wrong" > /dev/null
cmake --install "$work/sample-wrong" --prefix "$work/sdk-wrong" > /dev/null
status=0
tevhost "$work/sdk-wrong" install "$payload" "INSTALLDIR=$install_dir" --log "C:\\$install_name\\wrong.log" \
  > "$work/wrong.out" 2>&1 || status=$?
[ "$status" -eq $((1603 % 256)) ] || fail "the install with a wrong library answered $status, not 1603"
engine_tag=$(sed -n 's/.*DS071.*the engine with \([^ (]*\).*/\1/p' "$install_unix/wrong.log" | head -n1)
grep -q "DS071.*SampleCommands.dll is refused for command WriteNote: it was built with the toolchain x86_64/msvc/msvcstl/msvc/native, the engine with i686/" \
  "$install_unix/wrong.log" || fail "no refusal naming both tags: $(cat "$install_unix/wrong.log")"
[ -n "$engine_tag" ] || fail "the refusal names no engine tag"
[ ! -e "$install_unix/$leaf" ] || fail "the refused install left $(ls -A "$install_unix/$leaf")"
[ ! -e "$database" ] || fail "the refused install left an uninstall database"
echo "sdk sample: built against the SDK, installed, uninstalled; a wrong tag refused ($engine_tag)"
