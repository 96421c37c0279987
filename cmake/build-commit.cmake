# Writes OUT, a source file that defines build_commit(), with the commit the tree was built from:
# run at every build, the file changes (and the program relinks) only when the commit does.
# "-dirty" marks a tree with changes not committed; without git or outside a clone: "unknown".
execute_process(COMMAND git describe --always --dirty --abbrev=12 --exclude=*
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR commit STREQUAL "")
  set(commit unknown)
endif()
set(text "#include \"version.h\"\n\nQString build_commit()\n{\n    return QStringLiteral(\"${commit}\");\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
