# Builds the stand-ins for vendors' driver files.
include(${CMAKE_CURRENT_LIST_DIR}/loading.cmake)
loading_run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/loading/standins -B ${STANDINS_DIR}
  -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER})
loading_run(${CMAKE_COMMAND} --build ${STANDINS_DIR})
