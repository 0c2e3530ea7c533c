# zelto_test_dir(<target-under-test> <dir> [<more libraries>...]): every *.cpp directly
# in <dir> joins one GoogleTest executable; every *.cpp in <dir>/standalone becomes an
# executable of its own (for tests that replace global operators, set process-wide
# limits or otherwise need a process to themselves).
function(zelto_test_dir lib dir)
  get_filename_component(abs "${dir}" ABSOLUTE)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
  string(REPLACE "/" "_" name "${rel}")
  file(GLOB sources CONFIGURE_DEPENDS "${abs}/*.cpp")
  if(sources)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${lib} ${ARGN} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE ZELTO_TEST_DATA="${abs}/data" ZELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} WORKING_DIRECTORY "${abs}" DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TZ=UTC")
  endif()
  file(GLOB standalone CONFIGURE_DEPENDS "${abs}/standalone/*.cpp")
  foreach(src ${standalone})
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${name}_${stem} ${src})
    target_link_libraries(${name}_${stem} PRIVATE ${lib} ${ARGN} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_${stem} PRIVATE ZELTO_TEST_DATA="${abs}/data" ZELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name}_${stem} WORKING_DIRECTORY "${abs}" DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TZ=UTC")
  endforeach()
endfunction()
