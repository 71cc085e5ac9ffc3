# cmake -DOBJDUMP=<objdump> -DFILES=<file;...> -DFORBIDDEN=<regex> -P needed.cmake
# Fails when a file's dynamic section NEEDs a library whose name matches
# FORBIDDEN, and when a file has no NEEDED entry at all (objdump read
# nothing, so the check would pass on nothing).
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${OBJDUMP} -p ${file}
    OUTPUT_VARIABLE dump ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -p ${file} failed: ${error}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dump}")
  if(NOT needed)
    message(FATAL_ERROR "${file}: objdump shows no NEEDED library")
  endif()
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "NEEDED +" "" library "${entry}")
    if(library MATCHES "${FORBIDDEN}")
      message(FATAL_ERROR "${file} needs ${library}")
    endif()
  endforeach()
  message(STATUS "${file}: ${needed}")
endforeach()
