# The SDK's CMake package: find_package(TEV CONFIG) gives TEV::Engine (the
# import library and the public headers), TEV::StdCommands and TEV::tevhost,
# and checks the consumer's toolchain before anything is built.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tev DESTINATION include)
set_target_properties(tevhost PROPERTIES EXPORT_NAME tevhost)
install(EXPORT TEVTargets NAMESPACE TEV:: DESTINATION lib/cmake/TEV)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/sdk/TEVConfig.cmake.in
  ${CMAKE_BINARY_DIR}/sdk/TEVConfig.cmake
  INSTALL_DESTINATION lib/cmake/TEV)
# One build of the engine serves one toolchain, so only the same major
# version is taken for compatible.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/TEVConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/sdk/TEVConfig.cmake
  ${CMAKE_BINARY_DIR}/sdk/TEVConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake
  DESTINATION lib/cmake/TEV)

# What an author needs beside the libraries: tevpack for Linux and for
# Windows, the host's exit codes, the guides and the sample command library.
install(PROGRAMS ${TEVPACK} DESTINATION bin)
install(TARGETS tevpack_windows RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/host/exit_codes.h DESTINATION include/tev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/TEV)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/command-library DESTINATION share/TEV/examples)
