# Installs the build and checks the search path of every ELF file in the build
# tree (absolute folders only) and in the install tree ($ORIGIN-relative
# only), none empty; then the installed bench's own path and the driver it
# loads: the simulator from the private folder, or links to the vendor's files
# and no simulator; the driver the checker checks without --library, in the
# build tree and installed; and an install over an earlier one, whose files
# carry the new ones' times, replaces every file.
include(${CMAKE_CURRENT_LIST_DIR}/loading.cmake)

set(prefix ${WORK_DIR}/install)
file(REMOVE_RECURSE ${prefix})
loading_run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What a build made beside this one leaves installed: other contents at the
# times of this build's files. cmake --install would see them as up to date.
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${prefix}/*)
set(replaced "")
foreach(file IN LISTS installed)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(SHA256 ${file} hash)
  list(APPEND replaced ${file} ${hash})
  execute_process(COMMAND stat -c %y ${file} OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${file} "an earlier build's file\n")
  loading_run(touch -d ${time} ${file})
endforeach()
if(NOT replaced)
  message(FATAL_ERROR "cmake --install put no file into ${prefix}")
endif()
loading_run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
while(replaced)
  list(POP_FRONT replaced file expected)
  file(SHA256 ${file} hash)
  if(NOT hash STREQUAL expected)
    message(FATAL_ERROR "a second cmake --install left an earlier build's ${file} in place")
  endif()
endwhile()

function(check_tree root allowed_start)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${file})
      continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    loading_runpath(${file} runpath)
    if(runpath STREQUAL "")
      continue()
    endif()
    string(REPLACE ":" ";" entries "${runpath}:")
    list(POP_BACK entries) # the ':' added above
    foreach(entry IN LISTS entries)
      string(FIND "${entry}" "${allowed_start}" at)
      if(NOT at EQUAL 0)
        message(FATAL_ERROR "${file}: RUNPATH [${runpath}] has the entry '${entry}'")
      endif()
    endforeach()
  endforeach()
endfunction()
check_tree(${BUILD_DIR}/bin "/")
check_tree(${BUILD_DIR}/lib "/")
check_tree(${BUILD_DIR}/for-install "$ORIGIN/")
check_tree(${prefix} "$ORIGIN/")

set(driver_dir ${prefix}/${LIBDIR}/sscard-bench)
set(bench ${prefix}/bin/sscard-bench)
loading_expect_runpath(${bench} "$ORIGIN/../${LIBDIR}/sscard-bench")
if(VENDOR_DRIVER)
  # The vendor's driver is not run by the tests.
  file(GLOB links ${driver_dir}/*)
  foreach(link IN LISTS links)
    file(REAL_PATH ${link} target)
    get_filename_component(target_dir ${target} DIRECTORY)
    get_filename_component(vendor_dir ${VENDOR_DRIVER} REALPATH)
    get_filename_component(vendor_dir ${vendor_dir} DIRECTORY)
    if(NOT IS_SYMLINK ${link} OR NOT target_dir STREQUAL vendor_dir)
      message(FATAL_ERROR "${link} is not a link to the vendor's folder ${vendor_dir}")
    endif()
  endforeach()
else()
  loading_run_in_marker_folder(${WORK_DIR}/install-run ${CMAKE_COMMAND} -E env --unset=DISPLAY
                               --unset=QT_QPA_PLATFORM ${bench} --version)
  if(NOT LOADING_STATUS EQUAL 0
     OR NOT LOADING_OUT MATCHES "\ndriver: ${driver_dir}/libSSCardDriver.so\n")
    message(FATAL_ERROR "${bench} --version (status ${LOADING_STATUS}):\n${LOADING_OUT}${LOADING_ERR}")
  endif()

  # The checker's own default, from another folder: the build's driver in the
  # build tree, the installed one installed, told apart without a path of
  # the build in the program.
  file(REAL_PATH ${BUILD_DIR}/lib/libSSCardDriver.so linked)
  file(REAL_PATH ${driver_dir}/libSSCardDriver.so installed_driver)
  foreach(checker_and_driver IN ITEMS "${BUILD_DIR}/bin/sscard-check|${linked}"
                                      "${prefix}/bin/sscard-check|${installed_driver}")
    string(REPLACE "|" ";" checker_and_driver "${checker_and_driver}")
    list(GET checker_and_driver 0 checker)
    list(GET checker_and_driver 1 expected)
    loading_run_in_marker_folder(${WORK_DIR}/install-run ${checker} --only symbols)
    if(NOT LOADING_STATUS EQUAL 0 OR NOT LOADING_OUT MATCHES "^Checking ${expected} ")
      message(FATAL_ERROR "${checker} does not check ${expected} (status ${LOADING_STATUS}):\n"
                          "${LOADING_OUT}${LOADING_ERR}")
    endif()
  endforeach()
endif()
