# build/ship: the programs as they ship, without the test switches
# (src/engine/test_switches.h), laid out as the engine expects them:
# programs, DLLs and the shared C++ runtime in bin/, the uninstall template
# in uninstall/, two folder levels above TEVEngine.dll. ./tev runs its
# tevhost; the setup folders and the SDK (cmake --install) are made from it.
# The programs and command libraries reach the engine by its import library
# alone, so the same files serve both engines and are copied as they are.
set(TEV_SHIP_BIN_DIR ${TEV_SHIP_DIR}/bin)
set(copies)
foreach(target IN ITEMS tevhost tevsetup TEVStdCommands)
  list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${TEV_SHIP_BIN_DIR})
endforeach()
foreach(file IN LISTS TEV_RUNTIME_DLLS ITEMS TokenResolverx64.exe)
  list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TEV_BIN_DIR}/${file} ${TEV_SHIP_BIN_DIR})
endforeach()
add_custom_command(
  OUTPUT ${TEV_SHIP_DIR}/ship.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TEV_SHIP_BIN_DIR} ${TEV_SHIP_DIR}/uninstall
  ${copies}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/uninstall/Uninstall.db ${TEV_SHIP_DIR}/uninstall
  COMMAND ${CMAKE_COMMAND} -E touch ${TEV_SHIP_DIR}/ship.stamp
  DEPENDS tevhost tevsetup TEVStdCommands TokenResolverx64 ${TEV_BIN_DIR}/TokenResolverx64.exe uninstall_template
          ${CMAKE_BINARY_DIR}/uninstall/Uninstall.db
  COMMENT "Laying out the programs that ship in ${TEV_SHIP_DIR}"
  VERBATIM)
add_custom_target(ship ALL DEPENDS ${TEV_SHIP_DIR}/ship.stamp)
add_dependencies(ship TEVEngineShipped)
add_dependencies(TEVEngineShipped TokenResolverx64)
