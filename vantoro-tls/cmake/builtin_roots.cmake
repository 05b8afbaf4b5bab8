# Writes a C++ source holding the PEM text of every *.crt file of ROOTS_DIR,
# in file-name order, as the table of built-in root certificates.
file(GLOB files ${ROOTS_DIR}/*.crt)
list(SORT files)
set(body "")
set(count 0)
foreach(f ${files})
  file(READ ${f} pem)
  string(FIND "${pem}" ")pem\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "unexpected text in ${f}")
  endif()
  string(APPEND body "    R\"pem(${pem})pem\",\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  set(body "    nullptr,\n")
endif()
file(WRITE ${OUT}.tmp
"// Generated at build time from ${ROOTS_DIR}; do not edit.
#include <cstddef>

namespace vantoro::tls::detail {
extern const char* const kBuiltinRootPem[];
extern const std::size_t kBuiltinRootCount;
const char* const kBuiltinRootPem[] = {
${body}};
const std::size_t kBuiltinRootCount = ${count};
}  // namespace vantoro::tls::detail
")
file(RENAME ${OUT}.tmp ${OUT})
