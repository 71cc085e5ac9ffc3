# Steps the loading tests share, for cmake -P scripts.
cmake_minimum_required(VERSION 3.16)

# Runs a command and stops the test when it fails.
function(loading_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}: ${failed}\n${out}\n${err}")
  endif()
endfunction()

# Configures and builds the probe project in <build>, with further arguments
# for the configure step.
function(loading_build_probe build)
  loading_run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/loading/probe -B ${build} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_INSTALL_LIBDIR=lib
    -DSSCARD_SOURCE_DIR=${SOURCE_DIR} ${ARGN})
  loading_run(${CMAKE_COMMAND} --build ${build})
endfunction()

# The RUNPATH of an ELF file into <var>, failing on an RPATH, whose folders
# the loader would also search for the libraries' own dependencies.
function(loading_runpath file var)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "readelf cannot read ${file}")
  endif()
  if(dynamic MATCHES "\\(RPATH\\)")
    message(FATAL_ERROR "${file} has an RPATH")
  endif()
  set(runpath "")
  if(dynamic MATCHES "\\(RUNPATH\\)[^[]*\\[([^]\n]*)\\]")
    set(runpath "${CMAKE_MATCH_1}")
  endif()
  set(${var} "${runpath}" PARENT_SCOPE)
endfunction()

function(loading_expect_runpath file expected)
  loading_runpath(${file} runpath)
  if(NOT runpath STREQUAL expected)
    message(FATAL_ERROR "${file}: RUNPATH [${runpath}], expected [${expected}]")
  endif()
endfunction()

# Runs <program> from <folder>, where a marker libSSCardDriver.so lies, with
# no LD_LIBRARY_PATH; output, error output and exit status into
# LOADING_OUT, LOADING_ERR and LOADING_STATUS, in the caller's scope.
function(loading_run_in_marker_folder folder program)
  file(MAKE_DIRECTORY ${folder})
  file(COPY ${STANDINS_DIR}/marker/libSSCardDriver.so DESTINATION ${folder})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=LD_PRELOAD
                          ${program} ${ARGN}
    WORKING_DIRECTORY ${folder} TIMEOUT 60
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(LOADING_STATUS "${status}" PARENT_SCOPE)
  set(LOADING_OUT "${out}" PARENT_SCOPE)
  set(LOADING_ERR "${err}" PARENT_SCOPE)
endfunction()

# The probe run from the marker's folder answers <text> from <file>.
function(loading_expect_probe_loads probe folder text file)
  loading_run_in_marker_folder(${folder} ${probe})
  file(REAL_PATH "${file}" file)
  set(expected "libinfo: ${text}\nfile: ${file}\n")
  if(NOT LOADING_STATUS EQUAL 0 OR NOT LOADING_OUT STREQUAL expected
     OR LOADING_ERR MATCHES "stand-in loaded: marker")
    message(FATAL_ERROR "${probe} (status ${LOADING_STATUS}) printed\n${LOADING_OUT}${LOADING_ERR}"
                        "expected\n${expected}")
  endif()
endfunction()
