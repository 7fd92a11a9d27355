# velomink_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [EXCLUDE <regex>...]
#                  [ALONE <regex>...])
# Builds every .cpp under src/<name>/ (recursively) into a static library
# velomink_<name>, aliased velomink::<name>. Includes are rooted at src/.
function(velomink_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE;ALONE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    return()  # a library folder that has no sources yet
  endif()
  add_library(velomink_${name} STATIC ${srcs})
  add_library(velomink::${name} ALIAS velomink_${name})
  target_include_directories(velomink_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velomink_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} velomink_warnings)
  velomink_unity(velomink_${name} "${srcs}" "${ARG_ALONE}")
endfunction()

# Unity builds: the small sources of a target are compiled in batches, so the headers they share
# are parsed, and their inline and template code generated, once per batch instead of once per
# file. Sources matching one of the ALONE regexes (the few units that take minutes on their own)
# stay out of the batches, so a many-core build still compiles them side by side.
option(VELOMINK_UNITY_BUILD "Compile each target's small sources in batches" ON)
set(VELOMINK_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
function(velomink_unity target srcs alone)
  if(NOT VELOMINK_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${VELOMINK_UNITY_BATCH_SIZE})
  foreach(src IN LISTS srcs)
    foreach(re IN LISTS alone)
      if(src MATCHES "${re}")
        set_source_files_properties(${src} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# velomink_test(<name> [DEPS <targets>...] [ALONE <regex>...])
# One test binary per library: every .cpp under tests/<name>/ (recursively).
# Tests whose name contains "Long" are labelled long.
function(velomink_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  # -DVELOMINK_TEST_FILTER=<regex> builds only the matching test files (a developer's shortcut
  # while another part of the same library is being written).
  if(VELOMINK_TEST_FILTER)
    list(FILTER srcs INCLUDE REGEX "${VELOMINK_TEST_FILTER}")
  endif()
  if(NOT srcs OR NOT TARGET velomink::${name})
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name}_tests PRIVATE velomink::${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main velomink_warnings)
  velomink_test_build_options(${name}_tests)
  velomink_unity(${name}_tests "${srcs}" "${ARG_ALONE}")
  target_compile_definitions(${name}_tests PRIVATE
    VELOMINK_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/${name}/data"
    VELOMINK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  velomink_discover_tests(${name}_tests)
endfunction()

# Registers a test binary's cases with CTest; those whose name contains "Long" get the label
# long, so `ctest -LE long` gives the quick round. A long test drives the program, its child and a
# test relay at once, so it counts as two processors: under `ctest -j` fewer of them share the
# machine, and their time limits keep the margins they were written with.
function(velomink_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    TEST_FILTER "-*Long*" PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    TEST_FILTER "*Long*" PROPERTIES TIMEOUT 300 LABELS long PROCESSORS 2)
endfunction()

# Test code is compiled for build speed: VELOMINK_TEST_COMPILE_OPTIONS (the asan preset sets -O0,
# which keeps every sanitizer check and cuts the template-heavy test units' compile time by about
# three quarters; the libraries under test keep the build type's optimisation) and GoogleTest's
# headers precompiled once per test binary.
function(velomink_test_build_options target)
  if(VELOMINK_TEST_COMPILE_OPTIONS)
    separate_arguments(opts UNIX_COMMAND "${VELOMINK_TEST_COMPILE_OPTIONS}")
    target_compile_options(${target} PRIVATE ${opts})
  endif()
  if(VELOMINK_TEST_PCH)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()
