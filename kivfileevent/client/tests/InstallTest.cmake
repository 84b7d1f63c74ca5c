# Installs the build into a fresh prefix, builds a small parent application
# against the installed package alone, and runs it.
#   cmake -DBUILD_DIR=... -DPARENT_SOURCE=... -DWORK_DIR=... -DCXX=... -DCXX_FLAGS=... -P InstallTest.cmake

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

run(${CMAKE_COMMAND} -S ${PARENT_SOURCE} -B ${WORK_DIR}/parent -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/parent)
run(${WORK_DIR}/parent/installed_parent)
file(REMOVE_RECURSE ${WORK_DIR})
