# Run at every build: writes the checkout's commit into a header, touching it only when the commit
# changed, so a build without a new commit recompiles nothing. Outside a git checkout the commit is
# empty and the version stands alone.
execute_process(
    COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
if(NOT status EQUAL 0)
    set(commit "")
endif()
file(WRITE "${OUTPUT}.tmp"
     "#pragma once\n\nnamespace ostrel::build {\ninline constexpr const char* kCommit = \"${commit}\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
