# zelto_test_suite(<name> LIBS <libraries>... DIRS <dirs>...): every *.cpp directly in
# each <dir> joins the one GoogleTest executable <name>, so a layer's tests link once;
# every *.cpp in <dir>/standalone becomes an executable of its own (for tests that
# replace global operators, set process-wide limits or otherwise need a process to
# themselves). A test source finds its folder's data at ZELTO_TEST_DATA.
function(zelto_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 suite "" "" "LIBS;DIRS")
  set(sources "")
  set(first_dir "")
  foreach(dir ${suite_DIRS})
    get_filename_component(abs "${dir}" ABSOLUTE)
    if(NOT first_dir)
      set(first_dir "${abs}")
    endif()
    file(GLOB dir_sources CONFIGURE_DEPENDS "${abs}/*.cpp")
    set_source_files_properties(${dir_sources} PROPERTIES COMPILE_DEFINITIONS "ZELTO_TEST_DATA=\"${abs}/data\"")
    list(APPEND sources ${dir_sources})
    file(GLOB standalone CONFIGURE_DEPENDS "${abs}/standalone/*.cpp")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    string(REPLACE "/" "_" prefix "${rel}")
    foreach(src ${standalone})
      get_filename_component(stem "${src}" NAME_WE)
      add_executable(${prefix}_${stem} ${src})
      target_link_libraries(${prefix}_${stem} PRIVATE ${suite_LIBS} GTest::gtest GTest::gtest_main)
      target_compile_definitions(${prefix}_${stem} PRIVATE ZELTO_TEST_DATA="${abs}/data"
                                 ZELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${prefix}_${stem} WORKING_DIRECTORY "${abs}" DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "TZ=UTC")
    endforeach()
  endforeach()
  if(sources)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${suite_LIBS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE ZELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} WORKING_DIRECTORY "${first_dir}" DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TZ=UTC")
  endif()
endfunction()
