# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
add_library(velomink_warnings INTERFACE)
target_compile_options(velomink_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
# On in the asan preset (the one CI builds): a new warning in our code fails the build there.
option(VELOMINK_WARNINGS_AS_ERRORS "Treat warnings in our own targets as errors" OFF)
if(VELOMINK_WARNINGS_AS_ERRORS)
  target_compile_options(velomink_warnings INTERFACE -Werror)
endif()
