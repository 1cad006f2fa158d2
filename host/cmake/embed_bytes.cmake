# Writes a C++ source that holds one file byte for byte behind a function
# returning std::string_view:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DHEADER=<header declaring it>
#         -DNAMESPACE=kiv -DFUNCTION=<name> -P embed_bytes.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable by tools.
string(REGEX REPLACE "(('[^']+',){32})" "\\1\n" bytes "${bytes}")
set(body "// Generated from ${INPUT} by host/cmake/embed_bytes.cmake: do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
const char ${FUNCTION}_bytes[${size} + 1] = {
${bytes}'\\0'};
}  // namespace

std::string_view ${FUNCTION}() { return {${FUNCTION}_bytes, ${size}}; }

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
