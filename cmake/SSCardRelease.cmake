# The release this source tree is: the latest entry of packaging/changelog,
# which is also the Debian package's changelog. Sets SSCARD_RELEASE_DATE
# (YYYY-MM-DD) and SSCARD_RELEASE_EPOCH (seconds); its version must be the
# project's.
set(sscard_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${sscard_changelog} sscard_changelog_lines)
list(GET sscard_changelog_lines 0 sscard_changelog_head)
if(NOT sscard_changelog_head MATCHES "^sscard-bench \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: the first line is not an entry heading: ${sscard_changelog_head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the latest entry is ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}; add an entry for this release")
endif()
foreach(line IN LISTS sscard_changelog_lines)
  if(line MATCHES "^ -- .*>  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(day ${CMAKE_MATCH_1})
    set(month_name ${CMAKE_MATCH_2})
    set(year ${CMAKE_MATCH_3})
    break()
  endif()
endforeach()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${month_name}" month)
if(NOT year OR month EQUAL -1)
  message(FATAL_ERROR "packaging/changelog: the latest entry has no trailer line with a date")
endif()
math(EXPR month "${month} + 1")
string(LENGTH "${day}" day_digits)
string(LENGTH "${month}" month_digits)
if(day_digits EQUAL 1)
  string(PREPEND day 0)
endif()
if(month_digits EQUAL 1)
  string(PREPEND month 0)
endif()
set(SSCARD_RELEASE_DATE ${year}-${month}-${day})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sscard_changelog})
# What is generated from the release (manual pages) carries its date, not the
# build's.
execute_process(COMMAND date -u -d ${SSCARD_RELEASE_DATE} +%s
  OUTPUT_VARIABLE SSCARD_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

