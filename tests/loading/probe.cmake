# Builds the probe against the simulator stand-in (DRIVER empty) or a vendor's
# stand-in file (DRIVER), and shows which file the loader takes from the
# build tree and once installed, run from a folder holding a marker driver.
# A vendor's build is installed over the simulator's. With REMOVE_DRIVER, the
# simulator stand-in is then removed from both trees.
include(${CMAKE_CURRENT_LIST_DIR}/loading.cmake)

# The stand-ins and probes are built within a second of each other, which
# cmake --install takes for the same file.
set(ENV{CMAKE_INSTALL_ALWAYS} 1)

set(case_dir ${WORK_DIR}/${CASE})
set(build ${case_dir}/build)
set(prefix ${case_dir}/prefix)
file(REMOVE_RECURSE ${case_dir})

if(DRIVER)
  loading_build_probe(${build} -DSSCARD_DRIVER_LIBRARY=${DRIVER})
  set(build_runpath ${build}/vendor-driver)
  set(build_file ${DRIVER})
  set(installed_file ${DRIVER})
  loading_run(${CMAKE_COMMAND} --install ${WORK_DIR}/simulator/build --prefix ${prefix})
else()
  loading_build_probe(${build})
  set(build_runpath ${build}/lib)
  set(build_file ${build}/lib/libSSCardDriver.so)
  set(installed_file ${prefix}/lib/sscard-bench/libSSCardDriver.so)
endif()

loading_expect_runpath(${build}/bin/probe "${build_runpath}")
loading_expect_probe_loads(${build}/bin/probe ${case_dir}/run "${EXPECT}" ${build_file})

loading_run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
loading_expect_runpath(${prefix}/bin/probe "$ORIGIN/../lib/sscard-bench")
loading_expect_probe_loads(${prefix}/bin/probe ${case_dir}/run "${EXPECT}" ${installed_file})

# Without its driver, neither copy takes the marker from the working directory.
if(REMOVE_DRIVER)
  file(REMOVE ${build_file} ${installed_file})
  foreach(probe IN ITEMS ${build}/bin/probe ${prefix}/bin/probe)
    loading_run_in_marker_folder(${case_dir}/run ${probe})
    if(NOT LOADING_STATUS EQUAL 127
       OR NOT LOADING_ERR MATCHES "libSSCardDriver.so: cannot open shared object file"
       OR LOADING_ERR MATCHES "stand-in loaded: marker")
      message(FATAL_ERROR "${probe} without its driver (status ${LOADING_STATUS}):\n${LOADING_OUT}${LOADING_ERR}")
    endif()
  endforeach()
endif()
