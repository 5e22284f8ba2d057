# zstd's library (lib/ of Debian's source package, unpacked by
# scripts/bootstrap), built here as one static library: the engine links
# what it decodes with, tevpack also the compressor and the dictionary
# builder. One thread, no assembly (its x86-64 decoder loop does not fit
# the 32-bit engine, and both tevpacks must run the same code).
function(tev_zstd_library name dir)
  file(GLOB sources ${dir}/common/*.c ${dir}/compress/*.c ${dir}/decompress/*.c ${dir}/dictBuilder/*.c)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} SYSTEM PUBLIC ${dir})
  target_compile_definitions(${name} PRIVATE ZSTD_DISABLE_ASM=1 ZSTD_LEGACY_SUPPORT=0)
  target_compile_options(${name} PRIVATE -w -O2)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()
