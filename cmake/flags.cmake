# Compiler settings shared by every target of ours. Third-party headers are
# included as SYSTEM so their warnings never fail our build.
add_library(drel_flags INTERFACE)
target_compile_options(drel_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
# Warnings fail the build only where we ask for it (DREL_WERROR: the
# developer scripts and CI): a compiler newer than ours may warn where ours
# does not, and that must not stop someone who builds a release.
if(DREL_WERROR)
  target_compile_options(drel_flags INTERFACE -Werror)
endif()
target_compile_definitions(drel_flags INTERFACE _FILE_OFFSET_BITS=64)
# GCC 12 takes std::string concatenation at -O3 for an overlapping memcpy (a
# known false positive of -Wrestrict); without this a Release build fails.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(drel_flags INTERFACE -Wno-restrict)
endif()
# GCC 12 pairs the coroutine frame's own operator delete (Asio recycles
# awaitable frames) with the global operator new it does not see, and warns
# of a mismatch that is not there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(drel_flags INTERFACE -Wno-mismatched-new-delete)
endif()

if(DREL_ASAN AND DREL_TSAN)
  message(FATAL_ERROR "DREL_ASAN and DREL_TSAN cannot be combined")
endif()
# DREL_SANITIZE_FLAGS: what a program built elsewhere against our
# instrumented objects needs to compile and link with.
set(DREL_SANITIZE_FLAGS "")
if(DREL_ASAN)
  # Without UBSan's vptr check: it learns whether an object's memory can be
  # read by writing it to a pipe, so in a process that has used up its
  # descriptors (as the program does in a test of just that) it takes every
  # polymorphic object for a broken one, the standard library's error
  # categories first, and ends the process. A suppression cannot help:
  # UBSan ignores suppressions by place for checks that end the program,
  # and matches a type's name only after reading the vtable. ASan still
  # catches calls on freed objects; a downcast to the wrong class goes
  # unchecked in this build.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(DREL_SANITIZE_FLAGS "-fsanitize=address,undefined")
endif()
if(DREL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(DREL_SANITIZE_FLAGS "-fsanitize=thread")
  # GCC 12 warns that ThreadSanitizer does not model the fence in Asio's
  # handler invocation (asio/detail/std_fenced_block.hpp): a remark on the
  # tool, not on our code, which -Werror would turn into a failed build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Fuzz builds instrument every library, so coverage reaches the code under
# test, not just the fuzz entry points. Undefined behaviour ends a run like a
# crash, so libFuzzer keeps the input.
if(DREL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# clang 14's check of indirect calls through function pointers
# (-fsanitize=function, part of "undefined") emits what its assembler
# cannot encode in coroutine frames; the other UBSan checks stay.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (DREL_FUZZ OR DREL_ASAN))
  add_compile_options(-fno-sanitize=function)
endif()
