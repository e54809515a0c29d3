// SQL text produced by a language model: cleaning and a syntax check.
#include "interop/interop.hpp"
#include "vexo_retrieval/utils/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::utils::texts;

vx::Globals globals;  // read at each call, as a def would

bool has_affix(nb::handle text, vx::Name test, const char* affix) {
    return vx::truthy(vx::Call().arg(nb::str(affix)).method(text, test));
}

nb::object format_sql_query(vx::Args& a) {
    nb::object text = vx::Call().method(a["query"], "strip");
    if (has_affix(text, "startswith", "```sql")) text = vx::slice(text, nb::int_(6), nb::none());
    if (has_affix(text, "endswith", "```")) text = vx::slice(text, nb::none(), nb::int_(-3));
    return vx::Call().method(text, "strip");
}

nb::object validate_query(vx::Args& a) {
    nb::handle query = a["query"];
    vx::Outcome parsed = vx::attempt([&] { vx::Call().arg(query).kw("dialect", a["dialect"])(globals["parse_one"]); });
    if (parsed || !parsed.matches(globals["ParseError"])) return parsed.value();
    vx::raise_from(vx::Coded::Value, vx::message(texts::kInvalidSql, query), parsed.error());
}

}  // namespace

VX_MODULE("vexo_retrieval.utils.sql_utils") {
    m.attr("__doc__") = "Cleaning and syntax checks of SQL text.";
    vx::reexport(m, "sqlglot", {"parse_one"});
    vx::reexport(m, "sqlglot.errors", {"ParseError"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    globals.bind(m);
    vx::def(m, "format_sql_query",
            {vx::arg("query").ann("str").doc(
                 "SQL text as a language model wrote it. An opening fence counts only as written \"```sql\" in "
                 "lower case; a closing \"```\" is removed whatever opened it."),
             vx::returns("str").doc("The text trimmed, without the fence, trimmed again.")},
            format_sql_query, "Trim the text and remove a Markdown SQL code fence around it.");
    vx::def(m, "validate_query",
            {vx::arg("query").ann("str").doc("The SQL text; only its syntax is checked, nothing runs."),
             vx::arg("dialect", "postgres")
                 .ann("str")
                 .doc("The SQL parser's dialect name, passed to it unchanged. Defaults to \"postgres\"."),
             vx::returns("None")},
            validate_query,
            "Check that the SQL text parses in the dialect; raise RetrievalValueError when it does not.\n\n"
            "The parser's ParseError is the error's cause; any other error of the parser propagates unchanged.");
}
