# The scripts' set-up for a user who is neither root nor has sudo: it names
# the missing packages and the command that installs them as root, and stops
# without calling apt-get. The user is a stand-in `id`, on a search path that
# holds no sudo.
set(folder ${WORK_DIR}/setup-without-root)
set(bin ${folder}/bin)
file(REMOVE_RECURSE ${folder})
file(MAKE_DIRECTORY ${bin})
foreach(tool basename cat dirname dpkg-query grep nproc)
  find_program(tool_path ${tool} REQUIRED NO_CACHE)
  file(CREATE_LINK ${tool_path} ${bin}/${tool} SYMBOLIC)
  unset(tool_path)
endforeach()
find_program(bash bash REQUIRED NO_CACHE)
file(WRITE ${folder}/id "#!/bin/sh\necho 1000\n")
file(WRITE ${folder}/apt-get "#!/bin/sh\n: >${folder}/apt-get-ran\n")
file(COPY ${folder}/id ${folder}/apt-get DESTINATION ${bin}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# bash is installed; the other package exists nowhere.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${bin}
    ${bash} -c "source '${SOURCE_DIR}/scripts/setup.sh' && install_packages bash sscard-no-such-package"
    scripts/test
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "status ${status}\nstdout:\n${out}\nstderr:\n${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "install_packages succeeded without root and without sudo:\n${report}")
endif()
if(EXISTS ${folder}/apt-get-ran)
  message(FATAL_ERROR "install_packages called apt-get without root:\n${report}")
endif()
foreach(expected
    "test needs these Debian packages, which are not installed:\n    sscard-no-such-package\n"
    "apt-get install --no-install-recommends sscard-no-such-package'"
    "then run test again")
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "install_packages does not say '${expected}':\n${report}")
  endif()
endforeach()
