# The faults the loading tests look for, shown on the stand-ins: without the
# bench's way of linking, the loader takes a marker from the working
# directory through an empty search-path entry, and misses a driver's own
# libraries beside it.
include(${CMAKE_CURRENT_LIST_DIR}/loading.cmake)

loading_run_in_marker_folder(${WORK_DIR}/controls ${STANDINS_DIR}/empty_entry_probe)
if(NOT LOADING_ERR MATCHES "stand-in loaded: marker")
  message(FATAL_ERROR "An empty search-path entry did not load the marker:\n${LOADING_OUT}${LOADING_ERR}")
endif()

loading_run_in_marker_folder(${WORK_DIR}/controls ${STANDINS_DIR}/plain_link_probe)
if(NOT LOADING_STATUS EQUAL 127
   OR NOT LOADING_ERR MATCHES "libkavrelhelper.so.1: cannot open shared object file")
  message(FATAL_ERROR "The driver's own library was found without help "
                      "(status ${LOADING_STATUS}):\n${LOADING_OUT}${LOADING_ERR}")
endif()
