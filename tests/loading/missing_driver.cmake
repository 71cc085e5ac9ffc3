# The bench, its driver gone, started from a folder that holds a marker
# libSSCardDriver.so: it does not start, with the loader's message, and the
# marker is not loaded.
include(${CMAKE_CURRENT_LIST_DIR}/loading.cmake)

# Put back afterwards, unchanged, so that the next build has nothing to do.
file(RENAME ${DRIVER} ${DRIVER}.away)
loading_run_in_marker_folder(${WORK_DIR}/missing-driver ${BENCH} --version)
file(RENAME ${DRIVER}.away ${DRIVER})
if(NOT LOADING_STATUS EQUAL 127
   OR NOT LOADING_ERR MATCHES "error while loading shared libraries: libSSCardDriver.so: cannot open shared object file"
   OR LOADING_ERR MATCHES "stand-in loaded: marker")
  message(FATAL_ERROR "${BENCH} without its driver (status ${LOADING_STATUS}):\n${LOADING_OUT}${LOADING_ERR}")
endif()
