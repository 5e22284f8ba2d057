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
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${TEVPACK} ${TEVPACK_TESTS})
