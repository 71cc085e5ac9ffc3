# How our programs find the driver library, from the build tree and installed.
#
# Every search path written into what we build lists absolute folders in the
# build tree and $ORIGIN-relative ones once installed, and never an empty
# entry: the loader reads an empty entry as the working directory, so a
# libSSCardDriver.so (or a libcrypto) lying where the bench is started from
# would be loaded. CMake's own rewrite of the search path at install time
# pads the build tree's copy with exactly such empty entries, so nothing here
# relies on it: a library we install needs no search path (it depends on
# system libraries only), and a program that links the driver is linked once
# for the build tree and once with its final search path for installing
# (sscard_add_program).

include_guard(GLOBAL)
include(GNUInstallDirs)

# The bench's private library folder: the simulator in a simulator build, links
# to the vendor's files in a vendor build. Nothing else searches it, so the
# simulator never stands in for a driver another program expects, and the
# bench never finds a driver the build did not choose.
set(SSCARD_DRIVER_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/sscard-bench)
# The build tree's links to a vendor's files (sscard_add_vendor_driver).
set(SSCARD_VENDOR_LINK_DIR ${CMAKE_BINARY_DIR}/vendor-driver)
set(CMAKE_INSTALL_RPATH "")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)

# sscard_add_program(<name> SOURCES <files...> LIBRARIES <targets...>
#                    DRIVER <driver target>)
# An executable <name> in the build tree's bin/, and its installed twin, linked
# from the same objects with the search path $ORIGIN/../<driver folder>. The
# objects are the target <name>_objects, without the driver, for programs
# that link them against another one; they see their name as
# SSCARD_PROGRAM_NAME.
function(sscard_add_program name)
  cmake_parse_arguments(PROGRAM "" "DRIVER" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name}_objects OBJECT ${PROGRAM_SOURCES})
  target_link_libraries(${name}_objects PUBLIC ${PROGRAM_LIBRARIES})
  target_compile_definitions(${name}_objects PRIVATE SSCARD_PROGRAM_NAME="${name}")

  add_executable(${name})
  target_link_libraries(${name} PRIVATE ${name}_objects ${PROGRAM_DRIVER})

  get_filename_component(driver_dir ${SSCARD_DRIVER_INSTALL_DIR} ABSOLUTE BASE_DIR ${CMAKE_INSTALL_PREFIX})
  file(RELATIVE_PATH to_driver ${CMAKE_INSTALL_FULL_BINDIR} ${driver_dir})
  add_executable(${name}_installed)
  target_link_libraries(${name}_installed PRIVATE ${name}_objects ${PROGRAM_DRIVER})
  set_target_properties(${name}_installed PROPERTIES
    OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/for-install/${CMAKE_INSTALL_BINDIR}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${to_driver}")
  install(TARGETS ${name}_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Reads the SONAME (empty when there is none) and the NEEDED entries of a
# shared library.
function(_sscard_read_dynamic_section file soname_var needed_var)
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "objdump (binutils) is needed to read ${file}")
  endif()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file}
    OUTPUT_VARIABLE dump RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "Cannot read ${file} as a shared library: ${error}")
  endif()
  string(REGEX MATCH "\n *SONAME +([^\n]+)" soname_line "${dump}")
  set(${soname_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  string(REGEX MATCHALL "\n *NEEDED +[^\n]+" needed_lines "${dump}")
  set(needed "")
  foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE "\n *NEEDED +" "" name "${line}")
    list(APPEND needed "${name}")
  endforeach()
  set(${needed_var} "${needed}" PARENT_SCOPE)
endfunction()

# sscard_add_vendor_driver(<target> <file>)
# An imported target for a vendor's driver file of any name. The program
# records the name the loader then looks for: the file's SONAME, or
# libSSCardDriver.so for a file without one. A folder of the bench's own
# (<build>/vendor-driver, and the driver folder once installed) holds a link of
# that name to the vendor's file, and one for each library the driver needs
# from its own folder: the loader looks for a library's dependencies through
# that library's search path, which a vendor's file seldom has, and not through
# the program's. The program links those libraries too, so they are loaded
# from the links before the driver asks for them.
function(sscard_add_vendor_driver target file)
  # Relative to what would be a guess: the build folder, or where cmake ran.
  if(NOT IS_ABSOLUTE "${file}")
    message(FATAL_ERROR "SSCARD_DRIVER_LIBRARY must be an absolute path: ${file}")
  endif()
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "SSCARD_DRIVER_LIBRARY: no such file: ${file}")
  endif()
  get_filename_component(vendor_dir "${file}" DIRECTORY)
  set(link_dir ${SSCARD_VENDOR_LINK_DIR})
  file(REMOVE_RECURSE ${link_dir})
  file(MAKE_DIRECTORY ${link_dir})

  _sscard_read_dynamic_section("${file}" soname pending)
  if(soname)
    set(link_name "${soname}")
  else()
    set(link_name libSSCardDriver.so)
  endif()
  file(CREATE_LINK "${file}" ${link_dir}/${link_name} SYMBOLIC)
  set(links ${link_dir}/${link_name})

  # Libraries in a system folder are found there without help.
  set(companions "")
  get_filename_component(real_vendor_dir "${vendor_dir}" REALPATH)
  foreach(system_dir IN LISTS CMAKE_C_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    get_filename_component(system_dir "${system_dir}" REALPATH)
    if(real_vendor_dir STREQUAL system_dir)
      set(pending "")
    endif()
  endforeach()
  while(pending)
    list(POP_FRONT pending needed)
    if(needed IN_LIST companions OR needed STREQUAL link_name
       OR NOT EXISTS "${vendor_dir}/${needed}")
      continue()
    endif()
    list(APPEND companions "${needed}")
    file(CREATE_LINK "${vendor_dir}/${needed}" ${link_dir}/${needed} SYMBOLIC)
    list(APPEND links ${link_dir}/${needed})
    _sscard_read_dynamic_section("${vendor_dir}/${needed}" ignored_soname their_needed)
    list(APPEND pending ${their_needed})
  endwhile()

  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${link_dir}/${link_name}
    INTERFACE_LINK_DIRECTORIES ${link_dir})
  if(soname)
    set_target_properties(${target} PROPERTIES IMPORTED_SONAME "${soname}")
  else()
    # Linked as -lSSCardDriver: by its path, the program would record the path.
    set_target_properties(${target} PROPERTIES IMPORTED_NO_SONAME ON)
  endif()
  message(STATUS "Driver: ${file}, loaded as ${link_name}")
  if(companions)
    message(STATUS "Driver's own libraries, loaded with it: ${companions}")
    list(TRANSFORM companions PREPEND "-l:")
    list(JOIN companions "," companion_flags)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES
      "-Wl,--push-state,--no-as-needed,${companion_flags},--pop-state")
  endif()
  install(FILES ${links} DESTINATION ${SSCARD_DRIVER_INSTALL_DIR})
endfunction()
