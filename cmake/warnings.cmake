# Our own code builds with warnings as errors; dependencies keep their own flags.
function(tev_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
