// SQL text produced by a language model: cleaning and a syntax check.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Globals globals;  // read at each call, as a def would

nb::object call_method(nb::handle obj, const char* name, nb::handle arg = nb::handle()) {
    PyObject* r = arg.is_valid() ? PyObject_CallMethodOneArg(obj.ptr(), vx::intern(name), arg.ptr())
                                 : PyObject_CallMethodNoArgs(obj.ptr(), vx::intern(name));
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

nb::object slice(nb::handle text, Py_ssize_t start, Py_ssize_t stop) {
    PyObject* r = PySequence_GetSlice(text.ptr(), start, stop);
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

nb::object format_sql_query(vx::Args& a) {
    nb::object text = call_method(a[0], "strip");
    if (vx::truthy(call_method(text, "startswith", nb::str("```sql")))) text = slice(text, 6, PY_SSIZE_T_MAX);
    if (vx::truthy(call_method(text, "endswith", nb::str("```")))) {
        Py_ssize_t n = PyObject_Size(text.ptr());
        if (n < 0) vx::throw_error_already_set();
        text = slice(text, 0, n - 3);
    }
    return call_method(text, "strip");
}

nb::object validate_query(vx::Args& a) {
    nb::object parse_one = globals["parse_one"];
    nb::object parse_error = globals["ParseError"];
    nb::dict kw;
    kw["dialect"] = a[1];
    try {
        parse_one(a[0], **kw);
    } catch (nb::python_error& e) {
        if (!e.matches(parse_error)) throw;
        nb::object cause = vx::exception_value(e);
        vx::raise_from(vx::coded(vx::Coded::Value),
                       vx::message({"Invalid SQL query generated: ", a[0], ". Fix the SQL syntax and retry."}), cause);
    }
    return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.utils.sql_utils", false) {
    m.attr("__doc__") = "Cleaning and syntax checks of SQL text.";
    m.attr("parse_one") = vx::import_from("sqlglot", "parse_one");
    m.attr("ParseError") = vx::import_from("sqlglot.errors", "ParseError");
    m.attr("RetrievalValueError") = vx::import_from("vexo_retrieval.exceptions", "RetrievalValueError");
    vx::def(m, "format_sql_query", {"query"}, format_sql_query,
            "Trim the text and remove a Markdown SQL code fence around it.");
    vx::def(m, "validate_query", {"query", vx::arg("dialect", "postgres")}, validate_query,
            "Check that the SQL text parses in the dialect; raise RetrievalValueError when it does not.");
    globals.bind(m);
}
