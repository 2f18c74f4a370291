# Debian packages: `cpack -G DEB` in the build tree (scripts/package runs
# it). One package per install component, each with a -dbgsym package of
# its programs' and libraries' debug information (their .ddeb files); the
# packages hold stripped files. Dependencies on system libraries come from
# dpkg-shlibdeps, those between our packages from the component
# dependencies below. The maintainer scripts, triggers and the library's
# symbols come from debian/ (they do what dh_installsystemd, dh_installsysusers,
# dh_makeshlibs and dh_python3 write).
set(CPACK_PACKAGE_NAME nym)
set(CPACK_PACKAGE_VENDOR nym)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NYM_PACKAGE_MAINTAINER})
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL lib dev programs)
if(TARGET nymgw)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()
if(TARGET nym_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE nym)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds libnym32 for the programs: the build tree. The
# dependency on its package comes from the component dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped programs and libraries; their debug information in PACKAGE-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
if(NYM_M32)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()

set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS lib)
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)

# The Description fields: the first line is the summary, the others the
# long description (cpack indents them by one blank).
set(debian ${CMAKE_CURRENT_SOURCE_DIR}/debian)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${nym_package_lib})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "nym remote function call library
libnym32 opens and accepts connections through a nym gateway, makes and
serves remote function calls and keeps the internal tables that they pass.
Destinations are read from its configuration file, zolnym.ini(5).")
# Packages built against libnym32 depend on it through its symbols (and
# shlibs) file; the ldconfig trigger replaces calls of ldconfig.
# The TLS object's entries where the build has it.
set(nym_lib_shlibs debian/libnym32/shlibs.in)
set(nym_lib_symbols debian/libnym32/symbols)
if(TARGET nym32_tls)
  list(APPEND nym_lib_shlibs debian/libnym32/shlibs-tls.in)
  list(APPEND nym_lib_symbols debian/libnym32/symbols-tls)
endif()
nym_join(${nym_debian_dir}/libnym32/shlibs ${nym_lib_shlibs})
nym_join(${nym_debian_dir}/libnym32/symbols ${nym_lib_symbols})
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${nym_debian_dir}/libnym32/shlibs ${nym_debian_dir}/libnym32/symbols ${debian}/libnym32/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${nym_package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "nym remote function call library (development files)
The C interface nym.h, the link libnym32.so, a pkg-config file (nym), a
CMake package (find_package(nym), target nym::nym32), the page libnym32(3)
and an example caller and server in C.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${nym_package_programs})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "nym caller and file-writing server
nymcall makes one remote function call from the command line. nymfiler
registers with a nym gateway and writes the tables it receives into files;
nymfiler@.service runs one per destination of /etc/nym/zolnym.ini.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA
  ${debian}/nym-tools/conffiles ${debian}/nym-tools/postinst ${debian}/nym-tools/prerm
  ${debian}/nym-tools/postrm)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME ${nym_package_gateway})
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "nym gateway
nymgw pairs nym callers with the servers registered under a program ID,
relays their calls and answers logon connections itself, in plain TCP or
TLS. nymgw.service runs it with /etc/nym/nymgw.ini; it is enabled when the
package is first installed and restarted when it is upgraded.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
  ${debian}/nymgw/conffiles ${debian}/nymgw/postinst ${debian}/nymgw/prerm ${debian}/nymgw/postrm)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${nym_package_python})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "nym remote function calls for Python 3
The module nym makes and serves remote function calls through libnym32:
nym.connect() opens a destination and calls functions with parameters and
tables, nym.Server registers a program ID and serves functions written in
Python.")
if(TARGET nym_python)
  # The compiled part is built for this python3 only (the one python/ found).
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(nym_python_version ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
  math(EXPR nym_python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${nym_python_version}~), python3 (<< ${Python3_VERSION_MAJOR}.${nym_python_next})")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${debian}/python3-nym/postinst ${debian}/python3-nym/prerm)

# What cpack's Debian generator does otherwise than Debian: debian/*.cmake.
set(CPACK_PRE_BUILD_SCRIPTS ${debian}/strip-notes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${debian}/finish-packages.cmake)
set(CPACK_NYM_LIBRARY_PACKAGE ${nym_package_lib})

include(CPack)
