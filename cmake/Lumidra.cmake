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
endfunction()

# Target "unit_tests" builds every unit test executable (the sanitizer tree builds only this).
function(lumidra_finish_unit_tests)
  get_property(tests GLOBAL PROPERTY LUMIDRA_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(tests)
    add_dependencies(unit_tests ${tests})
  endif()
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
