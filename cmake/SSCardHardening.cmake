# The hardening every build gets, the default one (scripts/run, the README's
# build/bin/sscard-bench) and the vendor preset's, on which vendors' drivers
# are tried, as well as the package's: Debian 12's compiler adds none of it
# by itself, and dpkg-buildflags only reaches a package build.
#
# - -fstack-protector-strong: a driver that overruns a buffer on the stack of
#   one of our functions ends the process there, before the function returns
#   through what it overwrote.
# - _FORTIFY_SOURCE: the C library's string and memory functions check sizes
#   the compiler knows. Level 3 where the compiler can tell sizes known only
#   at run time (__builtin_dynamic_object_size) and the C library takes it,
#   else 2. Only in optimised builds, where it works at all (glibc warns at
#   -O0), and never with AddressSanitizer, which checks every access itself
#   and whose checks the fortified functions would bypass: the sanitize and
#   fuzz presets have none.
# - -z relro -z now: every symbol bound at load time and the tables that
#   hold them made read-only then, so that an overrun cannot redirect a call
#   through them.
# scripts/check-hardening checks a build folder for all three.

include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

check_cxx_compiler_flag(-fstack-protector-strong SSCARD_HAS_STACK_PROTECTOR)
if(NOT SSCARD_HAS_STACK_PROTECTOR)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not take -fstack-protector-strong for this target")
endif()
add_compile_options(-fstack-protector-strong)

if(NOT (SSCARD_SANITIZE OR SSCARD_FUZZ))
  check_cxx_source_compiles([[
#include <cstddef>
#ifndef __has_builtin
#error no __has_builtin
#elif !__has_builtin(__builtin_dynamic_object_size)
#error no dynamic object sizes
#endif
#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error no _FORTIFY_SOURCE=3 in this C library
#endif
int main() {}
]] SSCARD_HAS_FORTIFY_SOURCE_3)
  if(SSCARD_HAS_FORTIFY_SOURCE_3)
    set(SSCARD_FORTIFY_LEVEL 3)
  else()
    set(SSCARD_FORTIFY_LEVEL 2)
  endif()
  # Undefined first: dpkg-buildflags' CPPFLAGS define level 2 already.
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>"
                      "$<${optimised}:-D_FORTIFY_SOURCE=${SSCARD_FORTIFY_LEVEL}>")
endif()

add_link_options(LINKER:-z,relro LINKER:-z,now)
