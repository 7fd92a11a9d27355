# Writes OUTPUT, a C++ source defining velomink::relay::transport::embedded_root_pem(), from the
# PEM bundle INPUT (Debian's Mozilla roots). Run with cmake -P at build time.
file(READ "${INPUT}" pem)
string(LENGTH "${pem}" pem_len)
if(pem_len LESS 1000)
  message(FATAL_ERROR "CA bundle ${INPUT} is empty or missing")
endif()
# Raw string literals in pieces well below compiler limits.
set(body "")
set(offset 0)
while(offset LESS pem_len)
  string(SUBSTRING "${pem}" ${offset} 16000 piece)
  string(APPEND body "    R\"vmpem(${piece})vmpem\"\n")
  math(EXPR offset "${offset} + 16000")
endwhile()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time. Do not edit.\n#include <string_view>\n\nnamespace velomink::relay::transport {\n\nstd::string_view embedded_root_pem() {\n  static constexpr char kPem[] =\n${body};\n  return {kPem, sizeof(kPem) - 1};\n}\n\n}  // namespace velomink::relay::transport\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
