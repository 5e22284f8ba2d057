# Builds MANIFEST into OUT and the setup file OUT.exe with the command RUN
# (a list) and the setup kit KIT, and compares the setup file with EXPECTED.
# With WINGET (the package id, then the other options of --winget) it also
# writes the package manager's manifest into OUT-winget and compares it with
# WINGET_EXPECTED. Paths are relative to the working folder, which a Windows
# program under Wine reads alike.
set(winget_arguments)
if(WINGET)
  list(POP_FRONT WINGET package_id)
  set(winget_arguments --winget ${OUT}-winget --package-id ${package_id} ${WINGET})
endif()
file(REMOVE_RECURSE ${OUT} ${OUT}.exe ${OUT}-winget)
execute_process(COMMAND ${RUN} build ${MANIFEST} -o ${OUT} --quiet --setup ${OUT}.exe --setup-kit ${KIT}
                        ${winget_arguments}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the build of ${MANIFEST} with its setup file failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}.exe ${EXPECTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${OUT}.exe differs from ${EXPECTED}")
endif()
if(WINGET)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}-winget/${package_id}.yaml ${WINGET_EXPECTED}
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${OUT}-winget/${package_id}.yaml differs from ${WINGET_EXPECTED}")
  endif()
endif()
file(REMOVE_RECURSE ${OUT} ${OUT}.exe ${OUT}-winget)
