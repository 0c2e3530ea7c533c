# cmake -DEMBED_OUTPUT=<file.cpp> -DEMBED_INCLUDE=<header> -DEMBED_NAMESPACE=<ns>
#       -DEMBED_ENTRIES=<function>=<file>|<function>=<file>... -P embed_texts.cmake
# Writes a C++ source in which each <function>() answers the bytes of its <file> as one
# raw string literal, so a text that the build carries is the file itself, never a copy
# kept by hand. Run at build time, whenever one of the files changes.

if(NOT EMBED_OUTPUT OR NOT EMBED_INCLUDE OR NOT EMBED_NAMESPACE OR NOT EMBED_ENTRIES)
  message(FATAL_ERROR "embed_texts.cmake needs EMBED_OUTPUT, EMBED_INCLUDE, EMBED_NAMESPACE and EMBED_ENTRIES")
endif()

set(delimiter "zelto_embedded")
string(REPLACE "|" ";" entries "${EMBED_ENTRIES}")
set(body "")
foreach(entry ${entries})
  string(FIND "${entry}" "=" split)
  if(split LESS 1)
    message(FATAL_ERROR "embed_texts.cmake: \"${entry}\" is not <function>=<file>")
  endif()
  string(SUBSTRING "${entry}" 0 ${split} function)
  math(EXPR after "${split} + 1")
  string(SUBSTRING "${entry}" ${after} -1 file)
  file(READ "${file}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_texts.cmake: ${file} holds the literal's closing delimiter")
  endif()
  string(APPEND body "\n// ${file}\nstd::string_view ${function}() {\n  return R\"${delimiter}(${text})${delimiter}\";\n}\n")
endforeach()

set(source "// Generated at build time by cmake/embed_texts.cmake; edit the files named below.\n")
string(APPEND source "#include \"${EMBED_INCLUDE}\"\n\nnamespace ${EMBED_NAMESPACE} {\n${body}\n}  // namespace ${EMBED_NAMESPACE}\n")

# Written only when the text changed, so an unchanged file rebuilds nothing after it.
set(previous "")
if(EXISTS "${EMBED_OUTPUT}")
  file(READ "${EMBED_OUTPUT}" previous)
endif()
if(NOT previous STREQUAL source)
  file(WRITE "${EMBED_OUTPUT}" "${source}")
endif()
