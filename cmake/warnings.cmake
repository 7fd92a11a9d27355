# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
#
# Two flow-based warnings stay out of the optimised builds (release, and the fuzz preset's
# RelWithDebInfo). At -O2 and above g++ 12 inlines Asio's scheduler and thread pool, shared_ptr
# and std::string into our functions and then reports, inside that library code, pointers it
# cannot prove non-null (-Wnull-dereference, about 120 reports) and a memcpy in
# basic_string::_M_replace with an impossible length it derived itself (-Wrestrict, a known g++
# 12 false positive). None of them points at our code. At -O1 and -O0 (the asan preset CI builds
# with -Werror, and debug) both flags are on and see our own code.
set(velomink_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
add_library(velomink_warnings INTERFACE)
target_compile_options(velomink_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual $<$<NOT:${velomink_optimised}>:-Wnull-dereference>
  -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
  $<$<AND:$<CXX_COMPILER_ID:GNU>,${velomink_optimised}>:-Wno-restrict>)
# On in the asan preset (the one CI builds): a new warning in our code fails the build there.
option(VELOMINK_WARNINGS_AS_ERRORS "Treat warnings in our own targets as errors" OFF)
if(VELOMINK_WARNINGS_AS_ERRORS)
  target_compile_options(velomink_warnings INTERFACE -Werror)
endif()
