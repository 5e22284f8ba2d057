# Builds MANIFEST into OUT and the setup file OUT.exe with the command RUN
# (a list) and the setup kit KIT, and compares the setup file with EXPECTED.
# Paths are relative to the working folder, which a Windows program under
# Wine reads alike.
file(REMOVE_RECURSE ${OUT} ${OUT}.exe)
execute_process(COMMAND ${RUN} build ${MANIFEST} -o ${OUT} --quiet --setup ${OUT}.exe --setup-kit ${KIT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the build of ${MANIFEST} with its setup file failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}.exe ${EXPECTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${OUT}.exe differs from ${EXPECTED}")
endif()
file(REMOVE_RECURSE ${OUT} ${OUT}.exe)
