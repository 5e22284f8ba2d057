# SQLite (amalgamation), minizip and zstd come from Debian's source packages,
# prepared under TEV_DEPS_DIR by scripts/bootstrap; zlib from libz-mingw-w64-dev.
foreach(required sqlite3/sqlite3.c minizip/unzip.c zstd/zstd.h)
  if(NOT EXISTS ${TEV_DEPS_DIR}/${required})
    message(FATAL_ERROR "${TEV_DEPS_DIR}/${required} is missing: run scripts/bootstrap first")
  endif()
endforeach()

add_library(sqlite3 STATIC ${TEV_DEPS_DIR}/sqlite3/sqlite3.c)
target_include_directories(sqlite3 SYSTEM PUBLIC ${TEV_DEPS_DIR}/sqlite3)
# The one owner of a prepared statement goes with SQLite to all who link it.
target_include_directories(sqlite3 PUBLIC ${PROJECT_SOURCE_DIR}/src/database/shared)
target_compile_definitions(sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_THREADSAFE=1)
set_target_properties(sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE OFF)

find_library(TEV_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(TEV_ZLIB_INCLUDE NAMES zlib.h REQUIRED)

add_library(minizip STATIC
  ${TEV_DEPS_DIR}/minizip/ioapi.c
  ${TEV_DEPS_DIR}/minizip/unzip.c
  ${TEV_DEPS_DIR}/minizip/zip.c)
target_include_directories(minizip SYSTEM PUBLIC ${TEV_DEPS_DIR}/minizip ${TEV_ZLIB_INCLUDE})
target_link_libraries(minizip PUBLIC ${TEV_ZLIB_STATIC})
target_compile_options(minizip PRIVATE -w)

include(${CMAKE_CURRENT_LIST_DIR}/zstd.cmake)
tev_zstd_library(zstd ${TEV_DEPS_DIR}/zstd)
