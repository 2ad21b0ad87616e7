# Shared helpers for module folders: warnings, sanitizers and test registration.

function(vola_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(VOLA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(VOLA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Coverage in every module, not just in the fuzz targets' own files: libFuzzer sees into the code they call.
if(VOLA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# vola_library(NAME SOURCES ... DEPS ...): one module target, headers at the folder root.
function(vola_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  vola_target_options(${name})
endfunction()

# vola_test(NAME LABEL unit|e2e|fuzz SOURCES ... DEPS ...): one GoogleTest binary per module.
function(vola_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  vola_target_options(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()

# vola_benchmark(NAME SOURCES ... DEPS ...): built when Google Benchmark is present; not a test.
function(vola_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(TARGET benchmark::benchmark)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
    vola_target_options(${name})
  endif()
endfunction()

# vola_fuzzer(NAME SOURCES ... DEPS ... [CORPUS dir]): a libFuzzer target (fuzz preset only) with a short
# ctest run labelled fuzz; what a run finds goes to the build tree, never into the seeds.
function(vola_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT VOLA_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # The helpers the fuzz targets share (flash records, a booted world kept across inputs).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  vola_target_options(${name})
  add_dependencies(vola_fuzzers ${name})
  set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${found})
  add_test(NAME ${name}_run COMMAND ${name} -max_total_time=${VOLA_FUZZ_SECONDS} -seed=${VOLA_FUZZ_SEED} -max_len=4096 ${found} ${ARG_CORPUS})
  set_tests_properties(${name}_run PROPERTIES LABELS fuzz TIMEOUT 120)
  # scripts/fuzz.sh reads the targets, their programs and their seeds from the build tree.
  set_property(GLOBAL APPEND PROPERTY VOLA_FUZZER_LINES "${name} $<TARGET_FILE:${name}> ${ARG_CORPUS}")
endfunction()

# Writes build/<preset>/fuzzers.txt: one line per fuzz target, "name program seed-folder".
function(vola_write_fuzzer_list)
  if(NOT VOLA_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY VOLA_FUZZER_LINES)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "$<JOIN:${lines},\n>\n")
endfunction()
