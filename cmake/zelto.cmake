# zelto_precompile(<target>): with ZELTO_PCH the standard library and Boost.JSON
# headers that nearly every source of the knowledge layer includes are compiled once a
# target rather than once a source file. Off by default: a lone compile gains about a
# third, but eight at once spend more in the kernel mapping the large header images than
# they save. Sources include what they use, so both builds compile.
# ZELTO_PCH_MIN_SOURCES limits it to targets of at least that many sources: the header
# image costs a compile of its own and a mapping per batch, which pays only when many
# batches share it (at 64: the knowledge modules and their tests, whose build then
# costs about 6% less CPU time with the machine fully loaded).
function(zelto_precompile target)
  get_target_property(target_sources ${target} SOURCES)
  list(LENGTH target_sources source_count)
  if(ZELTO_PCH AND source_count GREATER_EQUAL ZELTO_PCH_MIN_SOURCES)
    target_precompile_headers(${target} PRIVATE
      <algorithm> <cstdint> <expected> <functional> <map> <memory> <optional> <span>
      <string> <string_view> <utility> <vector> <boost/json.hpp>)
  endif()
endfunction()

# zelto_unity(<target>): the target's sources compile in batches of ZELTO_UNITY_BATCH,
# one translation unit each, so the headers they share are parsed once a batch. Names
# in a source's anonymous namespace must then be unique across the target, since the
# batch a file falls in moves as files are added.
function(zelto_unity target)
  if(ZELTO_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZELTO_UNITY_BATCH})
    # A source included by the batch is no longer the main file, so GCC would warn on
    # every template instantiated with one of its own local types.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# zelto_test_suite(<name> LIBS <libraries>... DIRS <dirs>...): every *.cpp directly in
# each <dir> joins the one GoogleTest executable <name>, so a layer's tests link once;
# every *.cpp in <dir>/standalone becomes an executable of its own (for tests that
# replace global operators, set process-wide limits or otherwise need a process to
# themselves). A test source finds its folder's data beside itself, in data/ next to
# __FILE__. The sources of one executable compile in batches of ZELTO_UNITY_BATCH
# (one translation unit each), so the heavy headers and their template instances are
# compiled once a batch rather than once a test file; 0 compiles each file alone.
# With ONLY <file names>, the executable holds only those of the dirs' sources and no
# standalone test is made: a build that runs a few of a layer's tests compiles no others.
function(zelto_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 suite "" "" "LIBS;DIRS;ONLY")
  set(sources "")
  set(first_dir "")
  foreach(dir ${suite_DIRS})
    get_filename_component(abs "${dir}" ABSOLUTE)
    if(NOT first_dir)
      set(first_dir "${abs}")
    endif()
    file(GLOB dir_sources CONFIGURE_DEPENDS "${abs}/*.cpp")
    if(suite_ONLY)
      foreach(src ${dir_sources})
        get_filename_component(file_name "${src}" NAME)
        if(file_name IN_LIST suite_ONLY)
          list(APPEND sources "${src}")
        endif()
      endforeach()
      continue()
    endif()
    list(APPEND sources ${dir_sources})
    file(GLOB standalone CONFIGURE_DEPENDS "${abs}/standalone/*.cpp")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    string(REPLACE "/" "_" prefix "${rel}")
    foreach(src ${standalone})
      get_filename_component(stem "${src}" NAME_WE)
      add_executable(${prefix}_${stem} ${src})
      target_link_libraries(${prefix}_${stem} PRIVATE ${suite_LIBS} GTest::gtest GTest::gtest_main)
      target_compile_definitions(${prefix}_${stem} PRIVATE ZELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${prefix}_${stem} WORKING_DIRECTORY "${abs}" DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "TZ=UTC")
    endforeach()
  endforeach()
  if(sources)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${suite_LIBS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE ZELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    zelto_precompile(${name})
    if(ZELTO_UNITY_BATCH GREATER 0)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZELTO_UNITY_BATCH})
      # A test file included by the batch is no longer the main file, so GCC would warn
      # on every library template instantiated with one of its own local types.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
    gtest_discover_tests(${name} WORKING_DIRECTORY "${first_dir}" DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TZ=UTC")
  endif()
endfunction()

# zelto_layer_library(<target> DIRS <dirs>... [PUBLIC <libs>...] [PRIVATE <libs>...]): one
# static library of every *.cpp directly in each <dir>, compiled in unity batches. A folder
# that holds no source yet makes no target, so a layer can be declared before its first
# module lands.
function(zelto_layer_library target)
  cmake_parse_arguments(PARSE_ARGV 1 lib "" "" "DIRS;PUBLIC;PRIVATE")
  set(lib_sources "")
  foreach(dir ${lib_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND lib_sources ${dir_sources})
  endforeach()
  if(NOT lib_sources)
    return()
  endif()
  add_library(${target} STATIC ${lib_sources})
  zelto_precompile(${target})
  zelto_unity(${target})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${lib_PUBLIC} PRIVATE ${lib_PRIVATE})
endfunction()
