# Helpers shared by every CMakeLists.txt of the tree.

# Adds each listed folder that has a CMakeLists.txt. ROADLENS_ONLY (a list of top folders, e.g.
# "platform;common") limits a build tree to those parts, for working on one part at a time.
set(ROADLENS_ONLY "" CACHE STRING "build only these top folders (empty: all)")
macro(roadlens_add_subdirs)
  foreach(_d ${ARGN})
    set(_skip OFF)
    if(ROADLENS_ONLY AND CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
      string(REGEX REPLACE "/.*" "" _top ${_d})
      if(NOT _top IN_LIST ROADLENS_ONLY)
        set(_skip ON)
      endif()
    endif()
    if(NOT _skip AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# Can this host give a test its own System V IPC namespace (and network namespace)?
if(NOT DEFINED ROADLENS_HAVE_UNSHARE)
  execute_process(COMMAND unshare --ipc --net true RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(ROADLENS_HAVE_UNSHARE ON CACHE INTERNAL "")
  else()
    set(ROADLENS_HAVE_UNSHARE OFF CACHE INTERNAL "")
  endif()
endif()

# A test's own sources (its cases and fakes; the code under test comes from the libraries, built
# like the programs) are compiled without optimisation: GoogleTest's macros make optimising them
# the largest part of a build (a test file takes 4x as long at -O2, 8x under the sanitizers).
set(ROADLENS_TEST_CODE_FLAGS "-O0" CACHE STRING "compile options of the tests' own sources")

# roadlens_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [IPC] [NET] [TIMEOUT s] [LABELS l])
# One GoogleTest executable, run by CTest as one test.
#  IPC: the test uses fixed System V keys; it runs in its own IPC namespace (or alone where
#       the host cannot give it one).
#  NET: the test needs its own network namespace (loopback only, interfaces made by the test).
# In a cross build the test runs through the emulator that the toolchain file names and carries
# the label "arm".
function(roadlens_add_test name)
  cmake_parse_arguments(T "IPC;NET" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${ROADLENS_TEST_CODE_FLAGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  roadlens_register_test(${name} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}> ${ARGN})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set_property(TEST ${name} APPEND PROPERTY LABELS arm)
  endif()
endfunction()

# Tests find the programs of the build in ROADLENS_BIN. In a cross build that is a folder of
# scripts that start each program through the emulator: an emulated process cannot start another
# ARM program by itself (the PC's kernel has no binfmt entry for it).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(ROADLENS_TEST_BIN ${CMAKE_BINARY_DIR}/emulated-bin)
else()
  set(ROADLENS_TEST_BIN ${CMAKE_BINARY_DIR}/bin)
endif()

# Called once after every folder is added: writes the emulated-bin scripts of a cross build.
function(roadlens_emulated_programs)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL EXECUTABLE)
        string(REPLACE ";" " " emu "${CMAKE_CROSSCOMPILING_EMULATOR}")
        file(GENERATE OUTPUT ${ROADLENS_TEST_BIN}/$<TARGET_FILE_NAME:${t}>
          CONTENT "#!/bin/sh\nexec ${emu} $<TARGET_FILE:${t}> \"$@\"\n"
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  endwhile()
endfunction()

# roadlens_register_test(NAME COMMAND... [IPC] [NET] [TIMEOUT s] [LABELS l]): any command as a test.
function(roadlens_register_test name)
  cmake_parse_arguments(T "IPC;NET" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(cmd ${T_UNPARSED_ARGUMENTS})
  set(lock "")
  if(T_IPC OR T_NET)
    if(ROADLENS_HAVE_UNSHARE)
      set(ns)
      if(T_IPC)
        list(APPEND ns --ipc)
      endif()
      if(T_NET)
        list(APPEND ns --net)
      endif()
      set(cmd unshare ${ns} -- ${cmd})
    else()
      set(lock sysv_ipc)
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ROADLENS_BIN=${ROADLENS_TEST_BIN};ROADLENS_SOURCE=${CMAKE_SOURCE_DIR}")
  if(lock)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${lock})
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# roadlens_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program (not a test). Benchmarks
# are left out of the default build (the tests do not need them); the target roadlens_benchmarks
# builds them all (make bench).
if(ROADLENS_BENCH AND NOT TARGET roadlens_benchmarks)
  add_custom_target(roadlens_benchmarks)
endif()
function(roadlens_add_bench name)
  if(NOT ROADLENS_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  add_dependencies(roadlens_benchmarks ${name})
endfunction()

# Linking the many test programs is a large share of a build: host builds link with mold or lld
# where the machine has one (ROADLENS_LINKER=default keeps the compiler's own linker).
set(ROADLENS_LINKER "auto" CACHE STRING "linker of host builds: auto (mold, else lld, else default), mold, lld, gold, default")
if(NOT CMAKE_CROSSCOMPILING AND NOT ROADLENS_LINKER STREQUAL "default")
  set(_linker ${ROADLENS_LINKER})
  if(_linker STREQUAL "auto")
    find_program(ROADLENS_MOLD ld.mold)
    find_program(ROADLENS_LLD ld.lld)
    if(ROADLENS_MOLD)
      set(_linker mold)
    elseif(ROADLENS_LLD)
      set(_linker lld)
    else()
      set(_linker "")
    endif()
  endif()
  if(_linker)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=${_linker} ROADLENS_LINKER_${_linker}_WORKS)
    if(ROADLENS_LINKER_${_linker}_WORKS)
      add_link_options(-fuse-ld=${_linker})
    elseif(NOT ROADLENS_LINKER STREQUAL "auto")
      message(FATAL_ERROR "ROADLENS_LINKER=${ROADLENS_LINKER}: the compiler cannot link with it")
    endif()
  endif()
endif()

# Board assets that are data only (media, voices) can come from another build tree of the same
# sources: ROADLENS_SHARED_ASSETS names that tree's assets folder (make test points the sanitizer
# trees at build/assets).
set(ROADLENS_SHARED_ASSETS "" CACHE PATH "assets folder of another build tree whose media and voices this tree links to")
# roadlens_link_shared_asset(TARGET FOLDER PROBE): TARGET makes assets/FOLDER of this tree a link to
# ROADLENS_SHARED_ASSETS/FOLDER, after checking that the file PROBE is there.
function(roadlens_link_shared_asset target folder probe)
  set(src ${ROADLENS_SHARED_ASSETS}/${folder})
  set(dst ${CMAKE_BINARY_DIR}/assets/${folder})
  add_custom_target(${target} ALL
    COMMAND sh -c "[ -e \"$1/$3\" ] || { echo \"the shared assets $1 are missing $3: build them first\" >&2; exit 1; }; mkdir -p \"$(dirname \"$2\")\"; [ -L \"$2\" ] || rm -rf \"$2\"; ln -sfn \"$1\" \"$2\"" link ${src} ${dst} ${probe}
    COMMENT "Linking ${dst} to ${src}"
    VERBATIM)
endfunction()

# The simulated world around the board (boardctl, the command stand-ins, the AV server) can come
# from another build tree of the same sources: ROADLENS_WORLD_FROM names that tree's bin folder.
# make test gives the sanitizer tree the plain tree's world, so that its sanitizers watch the
# firmware (and every unit test, the world's own included) instead of the thousands of stand-in
# and boardctl processes a system test starts, which cost most of that stage's time under them.
# The programs are copied, not linked: boardctl starts the firmware found beside itself.
set(ROADLENS_WORLD_FROM "" CACHE PATH "bin folder of another build tree whose boardctl, stand-ins and AV server this tree copies")
# roadlens_world_program(NAME): a target NAME that copies ROADLENS_WORLD_FROM/NAME into this tree's bin.
function(roadlens_world_program name)
  set(src ${ROADLENS_WORLD_FROM}/${name})
  add_custom_target(${name} ALL
    COMMAND sh -c "[ -x \"$1\" ] || { echo \"$1 is missing: build it in that tree first\" >&2; exit 1; }; cp -p \"$1\" \"$2.new\" && mv -f \"$2.new\" \"$2\"" copy ${src} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
    COMMENT "Copying ${name} from ${ROADLENS_WORLD_FROM}"
    VERBATIM)
endfunction()
