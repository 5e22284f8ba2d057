# tevpack, the payload compiler, runs on the build machine: it is built as a
# native project of its own beside the cross-compiled tree, and the example
# payloads are made with it. ${TEVPACK} is the program.
include(ExternalProject)

set(TEVPACK_BINARY_DIR ${CMAKE_BINARY_DIR}/native/tevpack)
set(TEVPACK ${TEVPACK_BINARY_DIR}/tevpack)
set(TEVPACK_TESTS ${TEVPACK_BINARY_DIR}/tevpack_tests)

ExternalProject_Add(tevpack_native
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tevpack
  BINARY_DIR ${TEVPACK_BINARY_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=cc
    -DCMAKE_CXX_COMPILER=c++
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DTEVPACK_MINIZIP_DIR=${TEV_DEPS_DIR}/minizip
    -DTEVPACK_ZSTD_DIR=${TEV_DEPS_DIR}/zstd
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${TEVPACK} ${TEVPACK_TESTS})

# tevpack.exe, the same program for Windows, from the same sources, with
# toml++ header-only and CLI11 from the build machine's headers (linked into
# a folder of their own, so that no other header of the machine's
# /usr/include reaches the cross compiler), SQLite and minizip as the engine
# has them.
set(TEVPACK_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/tevpack-include)
foreach(headers toml++ CLI)
  if(NOT EXISTS /usr/include/${headers})
    message(FATAL_ERROR "/usr/include/${headers} is missing: run scripts/bootstrap first")
  endif()
  if(NOT EXISTS ${TEVPACK_WINDOWS_INCLUDE}/${headers})
    file(MAKE_DIRECTORY ${TEVPACK_WINDOWS_INCLUDE})
    file(CREATE_LINK /usr/include/${headers} ${TEVPACK_WINDOWS_INCLUDE}/${headers} SYMBOLIC)
  endif()
endforeach()

add_executable(tevpack_windows
  tevpack/src/conditions.cpp
  tevpack/src/diagnostics.cpp
  tevpack/src/file_set.cpp
  tevpack/src/inspect.cpp
  tevpack/src/main.cpp
  tevpack/src/manifest.cpp
  tevpack/src/manifest_files.cpp
  tevpack/src/manifest_steps.cpp
  tevpack/src/path_checks.cpp
  tevpack/src/payload_writer.cpp
  tevpack/src/setup_file_writer.cpp
  tevpack/src/sha256.cpp
  tevpack/src/sqlite_db.cpp
  tevpack/src/tokens.cpp
  tevpack/src/windows_names.cpp
  tevpack/src/winget_manifest.cpp
  tevpack/src/zip_writer.cpp)
set_target_properties(tevpack_windows PROPERTIES OUTPUT_NAME tevpack)
target_include_directories(tevpack_windows PRIVATE tevpack/src include setupfile)
target_include_directories(tevpack_windows SYSTEM PRIVATE ${TEVPACK_WINDOWS_INCLUDE})
target_compile_definitions(tevpack_windows PRIVATE TOML_HEADER_ONLY=1)
target_link_libraries(tevpack_windows PRIVATE sqlite3 minizip zstd)
tev_warnings(tevpack_windows)
