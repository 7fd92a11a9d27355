# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
add_library(velomink_warnings INTERFACE)
target_compile_options(velomink_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
