// Cypher that a language model wrote, tidied into one line before the graph
// database runs it. The text work is done in the core, on the host string in place.
#include <cstdint>
#include <vector>

#include "core/cypher.hpp"
#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/graph_retriever/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::graph::texts;

vx::Globals globals;  // `logger` is read at each call, as a def would

template <class C>
nb::object clean(PyObject* query) {
    thread_local std::vector<C> out;
    vexo::core::clean_cypher(static_cast<const C*>(PyUnicode_DATA(query)),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(query)), out);
    return vx::str_from_units(out.data(), out.size());
}

// The tidied form of a str, read at the width it is stored in.
nb::object tidied(PyObject* query) {
    switch (PyUnicode_KIND(query)) {
        case PyUnicode_1BYTE_KIND: return clean<Py_UCS1>(query);
        case PyUnicode_2BYTE_KIND: return clean<Py_UCS2>(query);
        default: return clean<Py_UCS4>(query);
    }
}

// A ";" before the end of the tidied text: a store that runs several
// statements per call would run what follows it. One inside quotes counts
// too, since engines differ on where a quoted text ends (escapes).
bool separator_before_end(nb::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    return n > 1 && vx::find(text, nb::str(";"), 0, n - 1) >= 0;
}

nb::object clean_cypher_query(vx::Args& a) {
    nb::handle query = a["query"];
    if (PyUnicode_Check(query.ptr())) {
        nb::object out = tidied(query.ptr());
        if (!separator_before_end(out)) return out;
        nb::str refused = vx::message(texts::kSeveralStatements);
        vx::log_lazily(globals["logger"], vx::Level::Error, texts::kInvalidCypherInput, query, refused);
        vx::raise(vx::Coded::Value, refused);
    }
    // What the pattern operations say of anything but text.
    nb::object type_error;
    if (PyObject_CheckBuffer(query.ptr())) {
        type_error = vx::call1(PyExc_TypeError, vx::message("cannot use a string pattern on a bytes-like object"));
    } else {
        nb::object name = vx::getattr(query.type(), "__name__");
        type_error = vx::call1(PyExc_TypeError, vx::message("expected string or bytes-like object, got '{}'", name));
    }
    vx::log_lazily(globals["logger"], vx::Level::Error, texts::kInvalidCypherInput, query, type_error);
    vx::raise_from(vx::Coded::Type, vx::message(texts::kInvalidCypher), type_error);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.graph_retriever.util") {
    m.attr("__doc__") = "Defines the utility methods for graph retrieval.";
    nb::object re = vx::import("re");
    m.attr("re") = re;
    nb::object logging = vx::import("logging");
    m.attr("logging") = logging;
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError"});
    // The rules as patterns of the host's engine, for callers that use them;
    // clean_cypher_query applies them, and keeps quoted text, comments and
    // case-sensitive names out of their reach.
    nb::object compile = vx::getattr(re, "compile");
    nb::object ignore_case = vx::getattr(re, "IGNORECASE");
    m.attr("REMOVE_BACKTICKS_PATTERN") = compile(nb::str("`"));
    m.attr("NORMALIZE_WHITESPACE_PATTERN") = compile(nb::str("\\s+"));
    m.attr("REMOVE_CYPHER_PREFIX_PATTERN") = compile(nb::str("^cypher"), ignore_case);
    m.attr("CYPHER_KEYWORDS_PATTERN") = compile(nb::str("\\b(match|return|count|distinct|as)\\b"), ignore_case);
    m.attr("FIX_FORMATTING_PATTERN") = compile(nb::str("(\\{)\\s*(\\w+)\\s*:\\s*\"(.*?)\"\\s*(\\})"));
    vx::module_logger(m, "logger", vx::Loggers::Standard);
    globals.bind(m);
    vx::def(
        m, "clean_cypher_query",
        {vx::arg("query").ann("str").doc(
             "The Cypher text a language model wrote, code fence and all. Anything but a str is logged as an "
             "error and raises RetrievalTypeError, whose cause is the TypeError the text operations give. A "
             "text whose tidied form holds a \";\" anywhere but at its very end, inside quotes too, is logged "
             "the same way and raises RetrievalValueError: a store that runs several statements per call would "
             "run what follows it."),
         vx::returns("str").doc("A new one-line string, one statement; a trailing \";\" is kept; \"\" for an "
                                "empty or blank text.")},
        clean_cypher_query,
        "Tidy a Cypher statement written by a language model into one line: code-fence marks and comments "
        "dropped, whitespace collapsed, a leading \"cypher\" tag dropped, five keywords upper-cased where they "
        "stand as keywords (not as property keys, labels, map keys, parameters or variables) and one-entry "
        "map literals spaced; quoted strings and back-quoted identifiers stay as written. A text that would reach the "
        "store as more than one statement is refused.");
}
