# Install rules and the CMake package. After `cmake --install`, a parent
# application finds the library with find_package(KivFileEvent) and links the
# imported targets, named as the in-tree aliases: Kiv::core, Kiv::utilities,
# Kiv::unixpipecomm, Kiv::messages and Kiv::client. Kiv::fseventgrabber is the
# installed grabber program, so $<TARGET_FILE:Kiv::fseventgrabber> gives its path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_PACKAGE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KivFileEvent)

set(kiv_exported_targets)
foreach(library core utilities unixpipecomm messages client)
  if(NOT TARGET kiv_${library})
    continue()
  endif()
  # Each folder names its headers relative to itself; install() here, at the
  # top, would look for them at the top.
  get_target_property(headers kiv_${library} PUBLIC_HEADER)
  get_target_property(folder kiv_${library} SOURCE_DIR)
  set(absolute_headers)
  if(headers)
    foreach(header IN LISTS headers)
      if(IS_ABSOLUTE ${header})
        list(APPEND absolute_headers ${header})
      else()
        list(APPEND absolute_headers ${folder}/${header})
      endif()
    endforeach()
  endif()
  set_target_properties(kiv_${library} PROPERTIES EXPORT_NAME ${library} PUBLIC_HEADER "${absolute_headers}")
  list(APPEND kiv_exported_targets kiv_${library})
endforeach()
if(TARGET fseventgrabber)
  list(APPEND kiv_exported_targets fseventgrabber)
endif()

# The headers all go to include/kivfileevent; the interface names include, so
# a parent writes <kivfileevent/GrabberClient.h>, and the headers' quoted
# includes of each other find their neighbours.
install(TARGETS ${kiv_exported_targets} EXPORT KivFileEventTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivfileevent)
# fsgrab looks for the grabber in its own directory, so both go to bin.
if(TARGET fsgrab)
  install(TARGETS fsgrab RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The unit names fsgrab by its installed path, which is known only once
  # the prefix is (cmake --install --prefix), so it is made at install time.
  set(kiv_unit ${PROJECT_BINARY_DIR}/fsgrab@.service)
  install(CODE "
    set(fsgrab_path \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/fsgrab\")
    configure_file(\"${PROJECT_SOURCE_DIR}/tools/fsgrab/fsgrab@.service.in\" \"${kiv_unit}\" @ONLY)
  ")
  install(FILES ${kiv_unit} DESTINATION lib/systemd/system)
endif()

install(EXPORT KivFileEventTargets NAMESPACE Kiv:: DESTINATION ${KIV_PACKAGE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KivFileEventConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KivFileEventConfig.cmake
  INSTALL_DESTINATION ${KIV_PACKAGE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KivFileEventConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KivFileEventConfig.cmake ${PROJECT_BINARY_DIR}/KivFileEventConfigVersion.cmake
  DESTINATION ${KIV_PACKAGE_INSTALL_DIR})
