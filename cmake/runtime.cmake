# Stage the shared C++ runtime of the cross compiler in the program folder.
set(TEV_RUNTIME_DLLS libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
foreach(dll IN LISTS TEV_RUNTIME_DLLS)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "The compiler does not know where ${dll} is (got '${dll_path}')")
  endif()
  file(COPY ${dll_path} DESTINATION ${TEV_BIN_DIR})
endforeach()
