# The Debian package of the bench, made by `cpack -G DEB` in the build folder
# (scripts/package configures that folder with the package preset, builds,
# packages and checks the package).
set(SSCARD_PACKAGE_MAINTAINER "Kavrel SSCard bench maintainers <sscard-bench@kavrel.example>"
    CACHE STRING "The Debian package's maintainer: a name and an e-mail address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sscard-bench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kavrel)
set(CPACK_PACKAGE_CONTACT ${SSCARD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test bench for a social-security card reader's driver")
set(CPACK_PACKAGE_DESCRIPTION [[
A desktop window that calls the functions of a social-security smart-card
reader's driver library, libSSCardDriver.so, one button per function, and
shows what each call returns: data, a status code or an error message. It
covers the direct card functions and six step-by-step flows with an
encryption machine between the card steps.

The package brings a driver simulator with a virtual reader, card and
encryption machine, kept in the bench's private library folder so that it
never shadows a vendor's library of the same name. To run the bench on a
vendor's library, put the library's folder in LD_LIBRARY_PATH.]])

# Everything installed under /usr, the libraries in the multiarch folder when
# the build was configured for /usr (the package preset is).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are what the programs and libraries link, as
# dpkg-shlibdeps finds them; the simulator it finds in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${SSCARD_DRIVER_INSTALL_DIR})
# Every caption of the window is Chinese: without a CJK font each is a row of
# boxes. dpkg-shlibdeps adds what the binaries link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk | fonts-wqy-microhei")

# Two builds of one commit make the same package: every file in it, and the
# archives holding them, carry the release's time (packaging/changelog), not
# the build's or the checkout's. cpack reads this file when it runs.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackReleaseTime.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
  CONTENT "set(ENV{SOURCE_DATE_EPOCH} @SSCARD_RELEASE_EPOCH@)\n" @ONLY)

include(CPack)
