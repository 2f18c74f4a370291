# cpack's post-build step, for what its Debian generator does not do as
# Debian does:
# - the library's package gets no maintainer scripts: cpack writes ldconfig
#   calls into them, the package's ldconfig trigger does that work;
# - a -dbgsym package's md5sums name the files by their path in the build
#   tree, its debug files are executable and it has no documentation: its
#   md5sums are made again, the files made plain (0644) and its
#   share/doc/PACKAGE-dbgsym links to the documentation of the package whose
#   debug information it holds (which it depends on, at the same version).
# Each changed package is unpacked and built again with dpkg-deb.
function(nym_repack package)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()
  cmake_language(CALL ${ARGV1} "${tree}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z1 -b "${tree}" "${package}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not build ${package} again")
  endif()
  file(REMOVE_RECURSE "${tree}")
endfunction()

function(nym_drop_ldconfig_scripts tree)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
endfunction()

function(nym_finish_dbgsym tree)
  execute_process(COMMAND dpkg-deb -f "${package}" Package Depends OUTPUT_VARIABLE fields)
  string(REGEX MATCH "Package: ([^\n]+)" _ "${fields}")
  set(name ${CMAKE_MATCH_1})
  string(REGEX MATCH "Depends: ([^ \n]+)" _ "${fields}")
  set(owner ${CMAKE_MATCH_1})
  file(GLOB_RECURSE debug_files "${tree}/usr/lib/debug/*")
  foreach(file IN LISTS debug_files)
    file(CHMOD "${file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK ${owner} "${tree}/usr/share/doc/${name}" SYMBOLIC)
  execute_process(COMMAND sh -c "find usr -type f -printf '%p\\0' | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums"
    WORKING_DIRECTORY "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not make the md5sums of ${name}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name "${package}" NAME)
  if(file_name MATCHES "\\.ddeb$")
    nym_repack("${package}" nym_finish_dbgsym)
  elseif(file_name MATCHES "^${CPACK_NYM_LIBRARY_PACKAGE}_")
    nym_repack("${package}" nym_drop_ldconfig_scripts)
  endif()
endforeach()
