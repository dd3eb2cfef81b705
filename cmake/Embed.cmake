# quorlane_embed(OUTPUT <cpp> FUNCTION <name> FILES <files...>)
# Generates a source file that defines
#   std::vector<std::pair<std::string_view, std::string_view>> <name>()
# returning (file name, file contents) for each file, so that data files travel
# inside the executable. Regenerated whenever one of the files changes.
function(quorlane_embed)
  cmake_parse_arguments(E "" "OUTPUT;FUNCTION" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DFUNCTION=${E_FUNCTION}
            "-DFILES=${E_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
endfunction()
