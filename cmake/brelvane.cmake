# Small helpers so that each concern's fragment states its library, tests, fuzz targets and
# benchmarks in a few lines. Library targets are named bv_<name>.

set(BRELVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(BRELVANE_WERROR)
  list(APPEND BRELVANE_WARNINGS -Werror)
endif()
# Clang's check of the locks (core/base/thread_annotations.h): a field reached without its lock,
# or a function called without the lock it requires, fails the build.
if(BRELVANE_THREAD_SAFETY)
  list(APPEND BRELVANE_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

# Hardened as Debian builds its packages: a stack protector, relocations made read-only and bound
# at start (relro, now) and position-independent programs in every build; fortified calls where
# the build optimises (_FORTIFY_SOURCE needs it) and no sanitizer replaces those calls itself.
# The privileged programs (the root helper, the port-53 launcher) and the program are checked on
# the built files (tests/hardening.cmake).
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)
set(BRELVANE_FORTIFY 0)
if(NOT BRELVANE_SANITIZE AND NOT BRELVANE_TSAN AND NOT BRELVANE_FUZZ)
  set(BRELVANE_FORTIFY $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${BRELVANE_FORTIFY}:-U_FORTIFY_SOURCE> $<${BRELVANE_FORTIFY}:-D_FORTIFY_SOURCE=2>)
endif()

# The test builds link with lld where it is there: three to four times faster than the default
# linker on the sanitized test programs.
if(BRELVANE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld BRELVANE_HAVE_LLD)
  if(BRELVANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: linking with the default linker")
  endif()
endif()

if(BRELVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(BRELVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Where `cmake --install` puts the program and the programs and module it runs or loads; the
# program, the polkit policy and the desktop entries name these paths. The libexec folder, relative
# to the prefix for install() DESTINATIONs and in full for paths built into programs, holds the
# root helper, the window module and the port-53 launcher.
include(GNUInstallDirs)
set(BRELVANE_PROGRAM_INSTALL_PATH "${CMAKE_INSTALL_FULL_BINDIR}/brelvane")
set(BRELVANE_LIBEXEC_INSTALL_DIR "${CMAKE_INSTALL_LIBEXECDIR}/brelvane")
set(BRELVANE_LIBEXEC_INSTALL_FULL_DIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/brelvane")
set(BRELVANE_HELPER_INSTALL_PATH "${BRELVANE_LIBEXEC_INSTALL_FULL_DIR}/brelvane-helper")
set(BRELVANE_PORT53_INSTALL_PATH "${BRELVANE_LIBEXEC_INSTALL_FULL_DIR}/brelvane-port53")

# Every unit test (and replayed fuzz corpus) and the integration tests marked SANITIZED, so the
# sanitizer builds (asan, tsan) can build just those.
if(BUILD_TESTING AND NOT BRELVANE_FUZZ)
  add_custom_target(unit_tests)
  # The same without the tests marked SINGLE_THREADED (label "single-threaded"): a program that
  # starts no thread gives ThreadSanitizer nothing to find, so the tsan build leaves them out.
  add_custom_target(threaded_tests)
endif()
# Every library of the program, without tests, test fakes or programs: the production code that
# the lock check reads.
add_custom_target(libraries)

if(BRELVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(BRELVANE_FUZZ OR BRELVANE_FUZZ_TARGETS)
  add_custom_target(fuzz_targets)
endif()

# brelvane_library(<name> [TESTING] SOURCES ... [DEPS ...])
# TESTING marks a library only tests, fuzz targets or benchmarks use (a fake, a fixture): it is
# made only with BUILD_TESTING.
function(brelvane_library name)
  cmake_parse_arguments(arg "TESTING" "" "SOURCES;DEPS" ${ARGN})
  if(arg_TESTING AND NOT BUILD_TESTING)
    return()
  endif()
  if(BRELVANE_FUZZ)
    add_library(bv_${name} STATIC EXCLUDE_FROM_ALL ${arg_SOURCES})
  else()
    add_library(bv_${name} STATIC ${arg_SOURCES})
  endif()
  target_include_directories(bv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(bv_${name} PRIVATE ${BRELVANE_WARNINGS})
  if(BRELVANE_FUZZ_TARGETS)
    # libFuzzer's coverage hooks; a program without libFuzzer gets the sanitizer's empty ones.
    target_compile_options(bv_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_link_libraries(bv_${name} PUBLIC ${arg_DEPS})
  if(NOT name MATCHES "^fake")
    add_dependencies(libraries bv_${name})
  endif()
endfunction()

# brelvane_test(<name> SOURCES ... [DEPS ...] [LABEL unit|integration] [TIMEOUT seconds]
#               [SANITIZED] [SINGLE_THREADED])
# Builds <name> as a GoogleTest executable and registers it with ctest. Unit tests, and the
# integration tests marked SANITIZED (label "sanitized" as well), also run in the sanitizer builds.
# SINGLE_THREADED marks a test program that starts no thread: ThreadSanitizer skips it.
function(brelvane_test name)
  cmake_parse_arguments(arg "SANITIZED;SINGLE_THREADED" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(BRELVANE_FUZZ OR NOT BUILD_TESTING)
    return()
  endif()
  if(NOT arg_LABEL)
    set(arg_LABEL unit)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${BRELVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${arg_LABEL})
  if(arg_SANITIZED)
    list(APPEND labels sanitized)
  endif()
  if(arg_SINGLE_THREADED)
    list(APPEND labels single-threaded)
  endif()
  if(arg_LABEL STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY BRELVANE_UNIT_TEST_PROGRAMS ${name})
  endif()
  if(arg_LABEL STREQUAL "unit" OR arg_SANITIZED)
    add_dependencies(unit_tests ${name})
    if(NOT arg_SINGLE_THREADED)
      add_dependencies(threaded_tests ${name})
    endif()
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${arg_TIMEOUT}
                       ENVIRONMENT "BRELVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# The libFuzzer program <name>_fuzz and its test fuzz_<name> (label "fuzz"): a few seconds
# (BRELVANE_FUZZ_SECONDS, 5 unless set) from a copy of the seeds.
function(brelvane_add_fuzz_target name source corpus)
  add_executable(${name}_fuzz EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name}_fuzz PRIVATE ${ARGN})
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name}_fuzz)
  set(seconds $ENV{BRELVANE_FUZZ_SECONDS})
  if(NOT seconds)
    set(seconds 5)
  endif()
  add_test(NAME fuzz_${name}
           COMMAND ${CMAKE_COMMAND} -E env
                   sh -c "work=$(mktemp -d) && cp -r \"$1\"/. \"$work\"/ 2>/dev/null; \"$0\" -max_total_time=$2 -rss_limit_mb=2048 -timeout=10 \"$work\"; rc=$?; rm -rf \"$work\"; exit $rc"
                   $<TARGET_FILE:${name}_fuzz> ${corpus} ${seconds})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# brelvane_fuzz(<name> SOURCE file [DEPS ...] [SINGLE_THREADED])
# The source defines LLVMFuzzerTestOneInput. Seeds live in tests/fuzz/corpus/<name>/.
# Normal builds replay the seeds as a unit test; the fuzz preset (optimized, no tests) and builds
# with BRELVANE_FUZZ_TARGETS (the asan preset) also make the libFuzzer program and its short run.
function(brelvane_fuzz name)
  cmake_parse_arguments(arg "SINGLE_THREADED" "SOURCE" "DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(BRELVANE_FUZZ OR BRELVANE_FUZZ_TARGETS)
    brelvane_add_fuzz_target(${name} ${arg_SOURCE} ${corpus} ${arg_DEPS})
  endif()
  if(NOT BRELVANE_FUZZ)
    add_executable(${name}_replay ${arg_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${arg_DEPS})
    add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay ${corpus})
    set_property(GLOBAL APPEND PROPERTY BRELVANE_UNIT_TEST_PROGRAMS ${name}_replay)
    add_dependencies(unit_tests ${name}_replay)
    set(labels unit)
    if(arg_SINGLE_THREADED)
      list(APPEND labels single-threaded)
    else()
      add_dependencies(threaded_tests ${name}_replay)
    endif()
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "${labels}" TIMEOUT 120)
  endif()
endfunction()

# brelvane_bench(<name> SOURCES ... [DEPS ...]): a benchmark program, built but never run by ctest.
function(brelvane_bench name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  # Not under ThreadSanitizer: it measures nothing there, and wire_bench's counting operator new
  # collides with the one the ThreadSanitizer runtime links in.
  if(BRELVANE_FUZZ OR BRELVANE_TSAN OR NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${BRELVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
endfunction()

# Embeds one committed file into the program through a generated C++ file whose top-level asm
# pulls the bytes in with .incbin: no conversion step at build time.
# brelvane_embed_file(<name> <file> <symbol>): library bv_<name> defines
#   extern "C" const uint8_t <symbol>[];        the file's bytes, followed by one zero byte
#   extern "C" const uint64_t <symbol>_size;    the file's size (without that zero byte)
function(brelvane_embed_file name file symbol)
  set(generated ${PROJECT_BINARY_DIR}/generated/${symbol}.cc)
  file(CONFIGURE OUTPUT ${generated} @ONLY CONTENT [=[
// Generated by brelvane_embed_file: embeds @file@.
__asm__(
    ".pushsection .rodata.@symbol@, \"a\", @progbits\n"
    ".balign 16\n"
    ".globl @symbol@\n"
    ".type @symbol@, @object\n"
    "@symbol@:\n"
    ".incbin \"@file@\"\n"
    ".L@symbol@_end:\n"
    ".byte 0\n"
    ".size @symbol@, . - @symbol@\n"
    ".balign 8\n"
    ".globl @symbol@_size\n"
    ".type @symbol@_size, @object\n"
    "@symbol@_size:\n"
    ".quad .L@symbol@_end - @symbol@\n"
    ".size @symbol@_size, 8\n"
    ".popsection\n");
]=])
  set_source_files_properties(${generated} PROPERTIES OBJECT_DEPENDS ${file})
  brelvane_library(${name} SOURCES ${generated})
endfunction()

# dev_suite: what `all` builds except the unit test programs (label "unit"), for a test run that
# leaves the unit tests to the sanitizer builds: the programs, the integration, browser and system
# suites, the benchmarks. Called once every fragment has defined its targets.
function(brelvane_define_dev_suite)
  if(BRELVANE_FUZZ OR NOT BUILD_TESTING)
    return()
  endif()
  add_custom_target(dev_suite)
  get_property(unit GLOBAL PROPERTY BRELVANE_UNIT_TEST_PROGRAMS)
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|MODULE_LIBRARY|SHARED_LIBRARY)$" AND NOT excluded
       AND NOT target IN_LIST unit)
      add_dependencies(dev_suite ${target})
    endif()
  endforeach()
  # Files the install step takes from the build (the package's compressed changelog and manual
  # page).
  foreach(made brelvane_changelog brelvane_man_page)
    if(TARGET ${made})
      add_dependencies(dev_suite ${made})
    endif()
  endforeach()
endfunction()
