# The shared libraries a shell needs beyond its executable: those that travel with it (copied
# into lib/foyer, found through the run path) and those it opens at run time (named in
# lib/foyer/loaded-libraries, so that a single-file installer can check for them before it
# starts the shell).

# The soname of the shared library at `library` (a path, links followed), into `variable`.
function(foyer_soname library variable)
  file(REAL_PATH ${library} real)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${real} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dynamic}")
  if(NOT result EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "Cannot read the soname of ${library}")
  endif()
  set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# The file of `library` among a pkg-config module's link libraries (PREFIX_LINK_LIBRARIES).
function(foyer_pkg_library prefix library variable)
  foreach(candidate ${${prefix}_LINK_LIBRARIES})
    get_filename_component(name ${candidate} NAME)
    if(name MATCHES "^lib${library}[.]so")
      set(${variable} ${candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "pkg-config's ${prefix} module links no lib${library}.so")
endfunction()

# Copies the library the build links (its real file, under its soname) and its licence into
# <build>/lib/foyer, installs both beside the support files, and makes `target` depend on them.
function(foyer_travelling_library target library licence)
  foyer_soname(${library} soname)
  file(REAL_PATH ${library} real)
  set(copy ${CMAKE_BINARY_DIR}/lib/foyer/${soname})
  set(licence_copy ${CMAKE_BINARY_DIR}/lib/foyer/${soname}.LICENSE)
  add_custom_command(OUTPUT ${copy} ${licence_copy}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib/foyer
    COMMAND ${CMAKE_COMMAND} -E copy ${real} ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy ${licence} ${licence_copy}
    DEPENDS ${real} ${licence}
    COMMENT "Copying ${soname}, which travels with the shell"
    VERBATIM)
  add_custom_target(${target}-travelling-${soname} ALL DEPENDS ${copy} ${licence_copy})
  add_dependencies(${target} ${target}-travelling-${soname})
  install(FILES ${copy} ${licence_copy} DESTINATION lib/foyer)
endfunction()

# Writes the sonames the shell opens at run time, one a line, as lib/foyer/loaded-libraries.
function(foyer_loaded_libraries)
  string(JOIN "\n" lines ${ARGN})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/lib/foyer/loaded-libraries CONTENT "${lines}\n")
  install(FILES ${CMAKE_BINARY_DIR}/lib/foyer/loaded-libraries DESTINATION lib/foyer)
endfunction()
