# Writes a C++ source holding the lodash and moment texts as constant character arrays.
# Raw string literals keep the texts readable in the generated file; the delimiter is checked.
function(embed_text var name path)
  file(READ ${path} text)
  string(FIND "${text}" ")quillet_js\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw string delimiter")
  endif()
  set(${var} "const std::string_view ${name} = R\"quillet_js(${text})quillet_js\";\n" PARENT_SCOPE)
endfunction()
embed_text(lodash Lodash ${LODASH})
embed_text(moment Moment ${MOMENT})
file(WRITE ${OUT}.tmp "// Generated from .deps/js; do not edit.\n#include \"service/flow/js/libraries.h\"\n\nnamespace service::flow::js {\n\n${lodash}\n${moment}\n}  // namespace service::flow::js\n")
file(RENAME ${OUT}.tmp ${OUT})
