# Helpers shared by every module: one static library per concern under src/,
# one test executable per test folder, warnings as errors for our own code.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Warnings are errors only with the compiler the project is built and tested
# with (Debian 12's GCC 12), and only those the front end decides: the ones
# GCC's optimiser raises after inlining change with the build type and the
# compiler version and give false positives (GCC 12 at -O3 inside
# libstdc++'s string code), so they stay warnings and never stop a build.
set(_lumidra_werror_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(_lumidra_werror_default ON)
endif()
option(LUMIDRA_WERROR "Treat the compiler's front-end warnings as errors" ${_lumidra_werror_default})

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(LUMIDRA_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC bug 105329: bogus overlaps in std::string's copies at -O3.
    list(APPEND LUMIDRA_WARNINGS -Wno-restrict)
  endif()
  if(LUMIDRA_WERROR)
    list(APPEND LUMIDRA_WARNINGS -Werror
      -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread
      -Wno-error=stringop-truncation -Wno-error=maybe-uninitialized -Wno-error=uninitialized
      -Wno-error=free-nonheap-object -Wno-error=dangling-pointer -Wno-error=use-after-free
      -Wno-error=nonnull)
  endif()
else()
  set(LUMIDRA_WARNINGS -Wall -Wextra -Wno-unknown-warning-option)
endif()

function(lumidra_warnings target)
  target_compile_options(${target} PRIVATE ${LUMIDRA_WARNINGS})
endfunction()

# Find a pkg-config module once for the whole tree: PkgConfig::<prefix>.
function(lumidra_pkg prefix module)
  if(NOT TARGET PkgConfig::${prefix})
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  endif()
endfunction()

# lumidra_library(<dir> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Defines target lumidra_<dir>; headers are included as "<dir>/header.h".
function(lumidra_library dir)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(lumidra_${dir} STATIC ${A_SOURCES})
  target_include_directories(lumidra_${dir} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lumidra_${dir} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  lumidra_warnings(lumidra_${dir})
  set_property(GLOBAL APPEND PROPERTY LUMIDRA_PCH_TARGETS lumidra_${dir})
endfunction()

# lumidra_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One CTest test per executable. Label "unit" puts it in the sanitizer run too.
function(lumidra_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    LUMIDRA_TESTDATA_DIR="${LUMIDRA_TESTDATA_DIR}"
    LUMIDRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  lumidra_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(LUMIDRA_FUZZ)
    # The libraries here are built to recover for the fuzzers; a test halts.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY LUMIDRA_UNIT_TESTS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMIDRA_PCH_TARGETS ${name})
  set_property(TARGET ${name} PROPERTY LUMIDRA_IS_TEST ON)
endfunction()

# Target "unit_tests" builds every unit test executable (the sanitizer tree builds only this).
function(lumidra_finish_unit_tests)
  get_property(tests GLOBAL PROPERTY LUMIDRA_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(tests)
    add_dependencies(unit_tests ${tests})
  endif()
endfunction()

# Precompiled headers: most of the time of a build from scratch goes into the
# files that include asio (through lib/task_runtime.h), a fifth of each into
# parsing the same headers again. A target of several files parses the
# standard, asio and test framework headers once (only those: the compiler
# treats a precompiled header as a system header and keeps its warnings
# quiet); one of a file or two would only pay for building it. Each target
# builds its own, with its own flags, so none can disagree with them.
set(LUMIDRA_PCH_MIN_FILES 4)
set(LUMIDRA_PCH_STD
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <utility> <variant> <vector>)
# What lib/task_runtime.h and lib/async.h take from asio (with lumidra_lib's settings).
set(LUMIDRA_PCH_ASIO
  <asio/any_io_executor.hpp> <asio/associated_executor.hpp> <asio/async_result.hpp> <asio/awaitable.hpp>
  <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp>)

# Whether `target` is `lib` or links it, directly or through the static libraries it links.
function(_lumidra_links target lib out)
  set(pending ${target})
  set(seen)
  set(found OFF)
  while(pending)
    list(POP_FRONT pending item)
    if(item STREQUAL lib)
      set(found ON)
      break()
    endif()
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(deps ${item} LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(lumidra_finish_pch)
  if(NOT LUMIDRA_PCH)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY LUMIDRA_PCH_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cc$")
    list(LENGTH sources count)
    if(count LESS LUMIDRA_PCH_MIN_FILES)
      continue()
    endif()
    # Without asio or the test framework the standard headers alone save
    # less than their precompiled header costs to build and store.
    _lumidra_links(${target} lumidra_lib uses_lib)
    get_target_property(is_test ${target} LUMIDRA_IS_TEST)
    if(NOT uses_lib AND NOT is_test)
      continue()
    endif()
    set(headers ${LUMIDRA_PCH_STD})
    if(uses_lib)
      list(APPEND headers ${LUMIDRA_PCH_ASIO})
    endif()
    if(is_test)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()

# Add every immediate subfolder that has a CMakeLists.txt, in name order.
macro(lumidra_add_subdirs)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

if(NOT DEFINED LUMIDRA_TESTDATA_DIR)
  get_filename_component(LUMIDRA_TESTDATA_DIR ${PROJECT_SOURCE_DIR}/../shared/testdata ABSOLUTE)
endif()
