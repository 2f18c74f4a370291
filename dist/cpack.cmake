# Debian packages: `cpack -G DEB` in the build tree (scripts/package runs
# it). One package per install component; dependencies on system libraries
# come from dpkg-shlibdeps, those between our packages from the component
# dependencies below.
set(NYM_PACKAGE_MAINTAINER "nym maintainers <nym@example.org>" CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME nym)
set(CPACK_PACKAGE_VENDOR nym)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NYM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "nym remote function call toolkit")
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL lib dev programs)
if(TARGET nymgw)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds libnym32 for the programs: the build tree. The
# dependency on its package comes from the component dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(NYM_M32)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()

set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS lib)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libnym32-${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "nym remote function call library
 libnym32 opens and accepts connections through a nym gateway, makes and
 serves remote function calls and keeps internal tables. Its configuration
 file is zolnym.ini.")
# A shlibs file in the library's package, so that packages built against
# libnym32 depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnym32-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "nym remote function call library (development files)
 The C interface nym.h, the link libnym32.so, a pkg-config file (nym) and a
 CMake package (find_package(nym), target nym::nym32).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME nym-tools)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "nym caller and file-writing server
 nymcall makes one remote function call from the command line. nymfiler
 registers with a nym gateway and writes the tables it receives into files;
 nymfiler@.service runs one per destination.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/nym-tools/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/nym-tools/postrm)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME nymgw)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "nym gateway
 nymgw pairs nym callers with the servers registered under a program ID,
 relays their calls and answers logon connections itself. nymgw.service
 runs it with /etc/nym/nymgw.ini.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/nymgw/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/nymgw/postrm)

include(CPack)
