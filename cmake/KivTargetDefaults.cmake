# Project-wide settings go onto each target rather than into global flags:
# kiv_target_defaults(<target>) gives it C++17, warnings, and the sanitizer or
# fuzzer instrumentation that the build asked for.
function(kiv_target_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_17)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  if(KIV_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
  endif()
  if(KIV_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# kiv_fuzz_target(<name> SOURCES ... LIBRARIES ...) builds a libFuzzer program
# and registers a short run of it as a test labelled "fuzz".
function(kiv_fuzz_target name)
  cmake_parse_arguments(FUZZ "" "SECONDS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT KIV_FUZZ)
    return()
  endif()
  if(NOT FUZZ_SECONDS)
    set(FUZZ_SECONDS 30)
  endif()
  add_executable(${name} ${FUZZ_SOURCES})
  kiv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${FUZZ_LIBRARIES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
