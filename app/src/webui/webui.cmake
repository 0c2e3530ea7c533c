# Build steps of the web layer, included from app/CMakeLists.txt once zelto_webui exists.

set(ZELTO_WEBUI_DIR "${CMAKE_CURRENT_LIST_DIR}")

# ---------------------------------------------------------------------------------------
# The embedded page. The host tool embed_web_assets (a build step, never linked into a
# program) checks the built dist, hashes its scripts for the policy header, compresses
# every file with Brotli and writes a .S that includes the streams with .incbin (GCC 12
# has no #embed, and .incbin assembles far faster than a hex array compiles) and a .cpp
# that indexes them. Nothing of the page is read from disk at run time.
pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
enable_language(ASM)

add_executable(embed_web_assets "${ZELTO_WEBUI_DIR}/tools/embed_web_assets.cpp")
target_link_libraries(embed_web_assets PRIVATE PkgConfig::BROTLI_ENC PkgConfig::BROTLI_DEC PkgConfig::GDK_PIXBUF
                      OpenSSL::Crypto)
# Header-only helpers of the tree (ASCII case folding); nothing of it is linked.
target_include_directories(embed_web_assets PRIVATE "${PROJECT_SOURCE_DIR}")

# zelto_embed_web_assets(<library> DIST <dir> FUNCTION <name> [ICON <png> ICON_FUNCTION <name>]
#                        [FIXTURE]): adds to <library> the asset set of the files in <dir>,
# returned by `const EmbeddedAssetSet& <name>()` (a bare name is in zelto::webui), and
# with ICON the 32 x 32 picture as raw RGBA from `RawIcon <icon name>()`. Without FIXTURE
# the dist must be exactly the page's five files. Runs again whenever a file of <dir> is
# added, removed or changed. A missing <dir> fails the build of <library> (not the
# configure) with the sentence that names the remedy.
function(zelto_embed_web_assets library)
  cmake_parse_arguments(PARSE_ARGV 1 embed "FIXTURE" "DIST;FUNCTION;ICON;ICON_FUNCTION" "")
  if(NOT embed_DIST OR NOT embed_FUNCTION)
    message(FATAL_ERROR "zelto_embed_web_assets(${library}) needs DIST and FUNCTION")
  endif()
  if(embed_ICON AND NOT embed_ICON_FUNCTION)
    message(FATAL_ERROR "zelto_embed_web_assets(${library}): ICON needs ICON_FUNCTION")
  endif()
  string(REPLACE "::" "_" stem "${embed_FUNCTION}")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/web_assets")
  file(MAKE_DIRECTORY "${out_dir}")
  set(asm_file "${out_dir}/${stem}.S")
  set(cpp_file "${out_dir}/${stem}.cpp")
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${embed_DIST}/*")
  set(tool_args --dist "${embed_DIST}" --asm "${asm_file}" --cpp "${cpp_file}" --function "${embed_FUNCTION}")
  if(embed_ICON)
    list(APPEND tool_args --icon "${embed_ICON}" --icon-function "${embed_ICON_FUNCTION}")
  endif()
  if(embed_FIXTURE)
    list(APPEND tool_args --fixture)
  endif()
  # The streams beside the .S change only with it: the tool rewrites both each run.
  # Leak reports of the image loaders under AddressSanitizer are not the build's concern.
  add_custom_command(
    OUTPUT "${asm_file}" "${cpp_file}"
    COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=0 "$<TARGET_FILE:embed_web_assets>" ${tool_args}
    DEPENDS embed_web_assets ${dist_files} ${embed_ICON}
    COMMENT "Embedding the page files of ${embed_DIST}"
    VERBATIM)
  set_source_files_properties("${cpp_file}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${library} PRIVATE "${asm_file}" "${cpp_file}")
endfunction()

# The program's page: the dist that `npm ci && npm run build` leaves in app/ui (or a
# prebuilt one), and the window icon.
set(ZELTO_WEB_DIST "${PROJECT_SOURCE_DIR}/app/ui/dist" CACHE PATH
    "The built page the program embeds (npm ci && npm run build in app/ui)")
add_library(zelto_webui_page STATIC)
target_link_libraries(zelto_webui_page PUBLIC zelto_webui)
zelto_embed_web_assets(zelto_webui_page DIST "${ZELTO_WEB_DIST}" FUNCTION embedded_web_assets
  ICON "${PROJECT_SOURCE_DIR}/app/icons/32x32.png" ICON_FUNCTION embedded_window_icon)
zelto_test_suite(app_webui_page_tests LIBS zelto_webui_page OpenSSL::Crypto ${zelto_test_support}
  DIRS "${ZELTO_WEBUI_DIR}/tests/real_page")

# A small set for the tests of the request handler, written by the same tool from
# tests/fixture_dist (any files). app_webui_tests is made after this file is included,
# so it is linked at the end of the folder.
add_library(zelto_webui_fixture_assets STATIC)
target_link_libraries(zelto_webui_fixture_assets PUBLIC zelto_webui)
zelto_embed_web_assets(zelto_webui_fixture_assets DIST "${ZELTO_WEBUI_DIR}/tests/fixture_dist"
  FUNCTION fixture_web_assets FIXTURE)
function(zelto_webui_link_fixture_assets)
  if(TARGET app_webui_tests)
    target_link_libraries(app_webui_tests PRIVATE zelto_webui_fixture_assets)
    # The tool's own tests run it as the build does.
    target_compile_definitions(app_webui_tests PRIVATE ZELTO_EMBED_WEB_ASSETS="$<TARGET_FILE:embed_web_assets>")
    add_dependencies(app_webui_tests embed_web_assets)
  endif()
endfunction()
cmake_language(DEFER CALL zelto_webui_link_fixture_assets)

# ---------------------------------------------------------------------------------------
# The seven global page scripts, in the order the shell adds them to a page: the files of
# page_scripts/, embedded into zelto_webui as texts by cmake/embed_texts.cmake, so the
# shell carries the files themselves; `global_page_scripts()` answers them.
set(zelto_page_script_names core deep_link http log notification opener updater)
set(zelto_page_script_files "")
set(zelto_page_script_entries "")
foreach(script_name ${zelto_page_script_names})
  set(script_file "${ZELTO_WEBUI_DIR}/page_scripts/${script_name}.js")
  list(APPEND zelto_page_script_files "${script_file}")
  list(APPEND zelto_page_script_entries "${script_name}_page_script=${script_file}")
endforeach()
list(JOIN zelto_page_script_entries "|" zelto_page_script_entries)
set(zelto_page_scripts_cpp "${CMAKE_CURRENT_BINARY_DIR}/zelto_page_scripts.cpp")
add_custom_command(
  OUTPUT "${zelto_page_scripts_cpp}"
  COMMAND "${CMAKE_COMMAND}" "-DEMBED_OUTPUT=${zelto_page_scripts_cpp}"
          "-DEMBED_INCLUDE=app/src/webui/page_scripts.hpp" "-DEMBED_NAMESPACE=zelto::webui::detail"
          "-DEMBED_ENTRIES=${zelto_page_script_entries}"
          -P "${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake"
  DEPENDS ${zelto_page_script_files} "${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake"
  COMMENT "Embedding the global page scripts"
  VERBATIM)
target_sources(zelto_webui PRIVATE "${zelto_page_scripts_cpp}")
# The HTTP plug-in answers the standard reason phrase of a status.
target_link_libraries(zelto_webui PRIVATE zelto_net)
# The scripts' behaviour in a bare script context (their only way out being the shell's
# message handler); the shell's own tests run them in the real web view.
find_program(ZELTO_NODE_PROGRAM node)
if(ZELTO_NODE_PROGRAM)
  add_test(NAME app_webui_page_scripts
           COMMAND "${ZELTO_NODE_PROGRAM}" --test "${ZELTO_WEBUI_DIR}/tests/page_scripts/page_scripts.test.mjs")
else()
  add_test(NAME app_webui_page_scripts COMMAND sh -c "echo 'skipped: node is not on PATH'; exit 77")
endif()
set_tests_properties(app_webui_page_scripts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
