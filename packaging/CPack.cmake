# The Debian package of the service: `./dev package` (cpack in a Release tree configured with
# CMAKE_INSTALL_PREFIX=/usr) writes build-release/dorvane_<version>_<architecture>.deb.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The Debian package wants CMAKE_INSTALL_PREFIX=/usr, not ${CMAKE_INSTALL_PREFIX}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${DORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "robot task service")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs block programs (tasks) on a mobile robot's computer: an HTTP service
on port 56790 takes tasks, runs one at a time through its launcher and the
task interpreter (Python), reports their status and can pause, continue and
cancel them. Keeps a history of its tasks and serves a web view. Ships a
systemd unit that starts the service at boot.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The libraries the programs link, found by dpkg-shlibdeps, and what the launcher runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tar: GNU tar, whose -x --overwrite --no-same-owner --no-same-permissions the launcher runs; it
# has had them far longer than 1.29 (Debian 9), the version named because lintian refuses an
# unversioned dependency on an essential package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.8), tar (>= 1.29)")
set(CPACK_STRIP_FILES ON)
# Maintainer scripts and the configuration file dpkg keeps an administrator's changes to.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/conffiles ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
include(CPack)
