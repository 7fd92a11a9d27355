# lld links the sanitized test binaries (several hundred MB each) about four times faster than
# the default linker; the output is the same program.
find_program(VELOMINK_LLD ld.lld)
if(VELOMINK_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(VELOMINK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzz builds: every object reports its edges and comparisons to libFuzzer (only the fuzz
# targets link libFuzzer, so `make fuzz` builds just the `fuzzers` target).
if(VELOMINK_FUZZ)
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
endif()
