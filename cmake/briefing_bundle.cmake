# The briefing script of `zelto briefing`: scripts/briefing-headless/main.ts bundled with
# the page's rule modules (app/ui/src/lib, app/ui/src/kl) by esbuild into one ES module
# for Node.js 18 and later whose only import is node:process, and compiled into the tool
# (cmake/embed_texts.cmake). The build needs Debian's esbuild (scripts/bootstrap installs
# it), not the page's npm packages, so it runs offline.
#
# zelto_briefing_bundle(<library> TESTS <test targets>...): adds the bundle's source to
# <library>, hands the bundle's path to the test targets as ZELTO_BRIEFING_BUNDLE, and,
# where node is installed, registers the script's own tests (node's test runner, under
# two zones with summer time).
function(zelto_briefing_bundle library)
  cmake_parse_arguments(PARSE_ARGV 1 bundle "" "" "TESTS")
  find_program(ZELTO_ESBUILD esbuild)
  if(NOT ZELTO_ESBUILD)
    message(FATAL_ERROR "esbuild not found: the zelto tool embeds the briefing script that esbuild bundles; "
                        "install Debian's esbuild package (scripts/bootstrap does)")
  endif()

  set(script_dir "${PROJECT_SOURCE_DIR}/scripts/briefing-headless")
  file(GLOB page_modules CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/app/ui/src/lib/*.ts"
       "${PROJECT_SOURCE_DIR}/app/ui/src/kl/*.ts")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/briefing-headless")
  set(bundle "${out_dir}/briefing-headless.mjs")
  set(esbuild_flags --bundle --platform=node --target=node18 --format=esm --log-level=warning)

  add_custom_command(
    OUTPUT "${bundle}"
    COMMAND "${ZELTO_ESBUILD}" "${script_dir}/main.ts" ${esbuild_flags} "--outfile=${bundle}"
    DEPENDS "${script_dir}/main.ts" ${page_modules}
    COMMENT "Bundling the briefing script"
    VERBATIM)
  set(generated "${out_dir}/briefing_bundle_data.cpp")
  add_custom_command(
    OUTPUT "${generated}"
    COMMAND "${CMAKE_COMMAND}" "-DEMBED_OUTPUT=${generated}" "-DEMBED_INCLUDE=app/src/bin/zelto/briefing/briefing_bundle.hpp"
            "-DEMBED_NAMESPACE=zelto::cli" "-DEMBED_ENTRIES=briefing_bundle=${bundle}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake"
    DEPENDS "${bundle}" "${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake"
    COMMENT "Embedding the briefing script"
    VERBATIM)
  target_sources(${library} PRIVATE "${generated}")
  foreach(test_target ${bundle_TESTS})
    if(TARGET ${test_target})
      target_compile_definitions(${test_target} PRIVATE ZELTO_BRIEFING_BUNDLE="${bundle}")
    endif()
  endforeach()

  find_program(ZELTO_NODE node)
  if(NOT ZELTO_NODE)
    message(WARNING "node not found: the briefing script's tests are left out (scripts/bootstrap installs nodejs)")
    return()
  endif()
  set(test_bundle "${out_dir}/main.test.mjs")
  add_custom_command(
    OUTPUT "${test_bundle}"
    COMMAND "${ZELTO_ESBUILD}" "${script_dir}/main.test.ts" ${esbuild_flags} "--outfile=${test_bundle}"
    DEPENDS "${script_dir}/main.test.ts" ${page_modules}
    COMMENT "Bundling the briefing script's tests"
    VERBATIM)
  add_custom_target(briefing_headless_tests ALL DEPENDS "${bundle}" "${test_bundle}")
  foreach(zone Europe/Berlin America/New_York)
    string(REPLACE "/" "_" zone_name "${zone}")
    add_test(NAME briefing_headless_script_${zone_name} COMMAND "${ZELTO_NODE}" --test "${test_bundle}")
    set_tests_properties(briefing_headless_script_${zone_name} PROPERTIES
      ENVIRONMENT "TZ=${zone};BRIEFING_HEADLESS_BUNDLE=${bundle};BRIEFING_FIXTURES=${PROJECT_SOURCE_DIR}/app/ui/test/fixtures"
      TIMEOUT 300)
  endforeach()
endfunction()
