# quillet_library(NAME SOURCES ... DEPS ...): one static library per package, headers found from
# the project root ("service/errors/errors.h"); installed ones from include/quillet.
function(quillet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
    $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/gen> $<INSTALL_INTERFACE:include/quillet>)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillet_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with ctest.
# Tests that need a server read its address from the environment set by scripts/test-servers.sh.
function(quillet_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  # Tests run this tree's evaluator wherever their binary sits (the quillet they start passes it on).
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    ENVIRONMENT "QUILLET_EVALUATOR=$<TARGET_FILE:quillet-evaluator>")
endfunction()

# quillet_names_built_evaluator(TARGET): a bench program of this tree (never installed) that runs
# scripts gets the evaluator built here as QUILLET_EVALUATOR_BUILT, for QUILLET_EVALUATOR when the
# environment does not name one (set at the top of its main).
function(quillet_names_built_evaluator name)
  target_compile_definitions(${name} PRIVATE
    QUILLET_EVALUATOR_BUILT="$<TARGET_FILE:quillet-evaluator>")
endfunction()

# quillet_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, defined only in a QUILLET_FUZZ
# build, written to <build>/fuzz/NAME; its seed corpus is fuzz_corpus/NAME beside its source. The
# target `fuzz` builds them all; <build>/fuzz/targets.txt lists "NAME CORPUS" for scripts/fuzz.
function(quillet_fuzz name)
  if(NOT QUILLET_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzz)
    add_custom_target(fuzz)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "")
  endif()
  add_dependencies(fuzz ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt
       "${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name}\n")
endfunction()
