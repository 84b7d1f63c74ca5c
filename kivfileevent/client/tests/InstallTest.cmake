# Installs the build into a fresh prefix, builds the README's example parent
# against the installed package alone, and runs it on a directory: as root it
# must print the event of a file created there, otherwise just end.
#   cmake -DBUILD_DIR=... -DREADME=... -DWORK_DIR=... -DCXX=... -DCXX_FLAGS=... -P InstallTest.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed bin/fsgrab bin/fseventgrabber include/kivfileevent/GrabberClient.h
                  include/kivfileevent/MsgComm.h include/kivfileevent/KivCore.h
                  include/kivfileevent/StringConversions.h lib/cmake/KivFileEvent/KivFileEventConfig.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The example exactly as the README shows it.
file(READ ${README} readme)
string(FIND "${readme}" "## Use it from your program" start)
if(start EQUAL -1)
  message(FATAL_ERROR "the README has no section \"Use it from your program\"")
endif()
string(SUBSTRING "${readme}" ${start} -1 section)
set(parent ${WORK_DIR}/parent-source)
foreach(block "cmake;CMakeLists.txt" "cpp;watch.cpp")
  list(GET block 0 language)
  list(GET block 1 name)
  if(NOT section MATCHES "```${language}\n([^`]*)```")
    message(FATAL_ERROR "the README's section has no ${language} block")
  endif()
  file(WRITE ${parent}/${name} "${CMAKE_MATCH_1}")
endforeach()

# Boost may be missing where the parent is built: the package finds none,
# and the client's headers include none of its headers.
run(${CMAKE_COMMAND} -S ${parent} -B ${WORK_DIR}/parent -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/parent)
execute_process(COMMAND ${CXX} -std=c++17 -MM -I${prefix}/include -DGRABBER="" ${parent}/watch.cpp
  RESULT_VARIABLE result OUTPUT_VARIABLE headers ERROR_VARIABLE headers)
if(NOT result EQUAL 0 OR headers MATCHES "boost/")
  message(FATAL_ERROR "the parent's headers need Boost (${result}):\n${headers}")
endif()

set(watched ${WORK_DIR}/watched)
file(MAKE_DIRECTORY ${watched})
# Files are created until one is reported (as root) or the program has ended;
# it ends five seconds after the last event.
file(WRITE ${WORK_DIR}/run-watch.sh [=[
  "$1" "$2" >"$2.out" 2>&1 &
  pid=$!
  for ((i = 0; i < 200; i++)); do
    touch "$2/file-$i"
    grep -q "^event 1: $2/file-" "$2.out" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  wait $pid || { echo "watch ended with $?"; cat "$2.out"; exit 1; }
  if [ "$(id -u)" -eq 0 ] && ! grep -q "^event 1: $2/file-" "$2.out"; then
    echo "no creation reported:"; cat "$2.out"; exit 1
  fi
]=])
run(bash ${WORK_DIR}/run-watch.sh ${WORK_DIR}/parent/watch ${watched})
file(REMOVE_RECURSE ${WORK_DIR})
