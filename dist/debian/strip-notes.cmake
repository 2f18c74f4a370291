# cpack's pre-build step: what dh_strip removes besides the debug
# information, the .comment and .note sections (the compilers' names), from
# the programs and libraries staged for the packages. cpack then moves their
# debug information into the -dbgsym packages and strips them.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note "${file}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objcopy could not remove the notes of ${file}")
  endif()
endforeach()
