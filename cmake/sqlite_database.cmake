# Databases are committed as SQL text and made by the build with the native
# sqlite3 tool, so no binary database is ever committed.
find_program(TEV_SQLITE3_CLI sqlite3 NO_CMAKE_FIND_ROOT_PATH REQUIRED)

# tev_sqlite_database(<target> OUTPUT <file.db> SOURCES <a.sql> [<b.sql> ...])
function(tev_sqlite_database target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "SOURCES")
  set(reads)
  foreach(source IN LISTS arg_SOURCES)
    list(APPEND reads ".read ${source}")
  endforeach()
  get_filename_component(folder ${arg_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${arg_OUTPUT}
    COMMAND ${TEV_SQLITE3_CLI} -bail ${arg_OUTPUT} ${reads}
    DEPENDS ${arg_SOURCES}
    COMMENT "Building ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()
