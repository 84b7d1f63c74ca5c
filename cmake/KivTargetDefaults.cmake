# Project-wide settings go onto each target rather than into global flags:
# kiv_target_defaults(<target>) gives it C++17, warnings (with clang, the
# thread-safety analysis too), and the sanitizer or fuzzer instrumentation
# that the build asked for.
function(kiv_target_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_17)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  # Which lock guards what is written in the code (core/ThreadAnnotations.h);
  # clang checks it, and a breach fails the build.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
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

# kiv_real_grabber_test(<name> SOURCES ... LIBRARIES ... [DEFINITIONS ...]
# [DEPENDS ...]) builds a gtest program that runs the real grabber, whose
# path it is given as REAL_GRABBER; its folder is on its include path.
function(kiv_real_grabber_test name)
  cmake_parse_arguments(TEST "" "" "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${name} ${TEST_SOURCES})
  kiv_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${TEST_LIBRARIES} GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE REAL_GRABBER="$<TARGET_FILE:fseventgrabber>" ${TEST_DEFINITIONS})
  add_dependencies(${name} fseventgrabber ${TEST_DEPENDS})
  gtest_discover_tests(${name})
endfunction()

# kiv_public_library(<name> ALIAS <Kiv::x> SOURCES ... HEADERS ... [LINK ...])
# builds one of the installed libraries: a static library whose include
# directory is its own folder. Installed, its headers go to
# include/kivfileevent and are named <kivfileevent/...>, so that generic
# names like MsgComm.h stay off a parent's include path.
function(kiv_public_library name)
  cmake_parse_arguments(LIBRARY "" "ALIAS" "SOURCES;HEADERS;LINK" ${ARGN})
  add_library(${name} STATIC ${LIBRARY_SOURCES})
  add_library(${LIBRARY_ALIAS} ALIAS ${name})
  kiv_target_defaults(${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include>)
  if(LIBRARY_LINK)
    target_link_libraries(${name} PUBLIC ${LIBRARY_LINK})
  endif()
  set_target_properties(${name} PROPERTIES
    PUBLIC_HEADER "${LIBRARY_HEADERS}"
    POSITION_INDEPENDENT_CODE ON)
endfunction()

# kiv_add_checks([TESTS <folder>]) adds the folder's tests (tests/ unless
# named), bench/ and fuzz/, each when the build asks for it and it exists.
function(kiv_add_checks)
  cmake_parse_arguments(CHECKS "" "TESTS" "" ${ARGN})
  if(NOT CHECKS_TESTS)
    set(CHECKS_TESTS tests)
  endif()
  if(KIV_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${CHECKS_TESTS}/CMakeLists.txt)
    add_subdirectory(${CHECKS_TESTS})
  endif()
  if(KIV_BUILD_BENCHMARKS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/bench/CMakeLists.txt)
    add_subdirectory(bench)
  endif()
  if(KIV_FUZZ AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/CMakeLists.txt)
    add_subdirectory(fuzz)
  endif()
endfunction()
