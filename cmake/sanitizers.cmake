# lld links the sanitized test binaries (several hundred MB each) about four times faster than
# the default linker; the output is the same program.
find_program(VELOMINK_LLD ld.lld)
if(VELOMINK_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(VELOMINK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # UBSan's check descriptors and ASan's global descriptors are millions of pointers in .data
  # (7.7 million relocations in relay_tests). As a position-independent executable every test
  # process applied them all at start-up and dirtied the pages: 1.5 s and 480 MB before the
  # first test. Linked at a fixed address they are resolved by the linker and stay clean,
  # file-backed pages. Only sanitized builds do this: release binaries stay position-independent.
  add_link_options(-no-pie)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer; its build is one of its own
# (the tsan preset), run by hand, not by `make test`. Binaries stay position-independent: the
# sanitizer's shadow memory layout expects them to be.
if(VELOMINK_SANITIZE_THREAD)
  if(VELOMINK_SANITIZE)
    message(FATAL_ERROR "VELOMINK_SANITIZE_THREAD and VELOMINK_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/tsan-visible-locks.hpp>")
  add_link_options(-fsanitize=thread)
endif()

# Fuzz builds: every object reports its edges and comparisons to libFuzzer (only the fuzz
# targets link libFuzzer, so `make fuzz` builds just the `fuzzers` target).
if(VELOMINK_FUZZ)
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
endif()
