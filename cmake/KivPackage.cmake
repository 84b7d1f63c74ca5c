# The Debian package, made by CPack from the install tree: `cpack -G DEB` in a
# build tree (scripts/package does it all) gives fsgrab_<version>_<arch>.deb,
# installed under /usr. It holds everything `cmake --install` installs: fsgrab
# and the grabber, the unit, the manual pages, the completion, the libraries,
# their headers and the CMake package. dpkg-shlibdeps gives the dependencies.
# Its maintainer scripts make and remove the grabber's system account.
set(CPACK_PACKAGE_NAME fsgrab)
set(CPACK_PACKAGE_VENDOR KivFileEvent)
set(CPACK_PACKAGE_CONTACT "KivFileEvent developers <kivfileevent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print the file events under directories, one line each")
# A control file's description: lines of at most 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "fsgrab watches directories and prints one line (or one JSON object) for each\n"
  "file created, deleted, renamed or modified under them, and says so when the\n"
  "kernel lost events. It runs the grabber, fseventgrabber, which reads the\n"
  "kernel's file-event stream (fanotify) as root.\n"
  "The package also holds the client library that starts the grabber from a\n"
  "program, its headers and CMake package, and a systemd unit template.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the grabber's account with useradd and groupadd, postrm
# removes it on purge with userdel and groupdel: all of them from passwd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The client's headers need nothing more; the pipe and channel headers below
# them include Boost's, for a program that uses those itself.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libboost-iostreams-dev")
set(CPACK_GENERATOR DEB)
include(CPack)
