# build/setupkit: what tevpack --setup makes a single-file setup from
# (--setup-kit): the program tevsetupfile.exe, and beside it the setup
# folder's files as they ship (build/ship), stripped of every symbol:
# tevsetup.exe, the engine, the standard commands, the 64-bit resolver, the
# shared C++ runtime and the uninstall template.
set(TEV_SETUP_KIT_DIR ${CMAKE_BINARY_DIR}/setupkit)
find_program(TEV_STRIP_X64 x86_64-w64-mingw32-strip REQUIRED)
# strip writes the time it runs into a program's header unless
# SOURCE_DATE_EPOCH names another: the kit's bytes stay those of its sources.
set(strip ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_STRIP})
set(kit_copies)
foreach(file tevsetup.exe TEVEngine.dll TEVStdCommands.dll ${TEV_RUNTIME_DLLS})
  list(APPEND kit_copies COMMAND ${strip} --strip-all -o ${TEV_SETUP_KIT_DIR}/${file} ${TEV_SHIP_BIN_DIR}/${file})
endforeach()
add_custom_command(
  OUTPUT ${TEV_SETUP_KIT_DIR}.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TEV_SETUP_KIT_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TEV_SETUP_KIT_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tevsetupfile> ${TEV_SETUP_KIT_DIR}/tevsetupfile.exe
  ${kit_copies}
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
          ${TEV_STRIP_X64} --strip-all -o ${TEV_SETUP_KIT_DIR}/TokenResolverx64.exe ${TEV_SHIP_BIN_DIR}/TokenResolverx64.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${TEV_SHIP_DIR}/uninstall/Uninstall.db ${TEV_SETUP_KIT_DIR}/Uninstall.db
  COMMAND ${CMAKE_COMMAND} -E touch ${TEV_SETUP_KIT_DIR}.stamp
  DEPENDS ship ${TEV_SHIP_DIR}/ship.stamp TEVEngineShipped tevsetupfile
  COMMENT "Laying out the setup kit in ${TEV_SETUP_KIT_DIR}"
  VERBATIM)
add_custom_target(setup_kit ALL DEPENDS ${TEV_SETUP_KIT_DIR}.stamp)
