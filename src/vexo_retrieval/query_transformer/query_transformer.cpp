// The base of every query transformer: input checks, the error policy, the
// single-string option, and what the language-model transformers share
// (their model arguments, output normalisation and extractors).
#include "vexo_retrieval/query_transformer/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::query_transformer;

vx::Kept keep, empty, raise_policy;  // the ErrorHandling members
vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], extract_func = a["extract_func"];
    vx::setattr(self, "extract_func",
                vx::truthy(extract_func) ? nb::borrow(extract_func) : vx::getattr(self, "_default_extract_func"));
    vx::setattr(self, "on_error", a["on_error"]);
    return nb::none();
}

vx::Coro abstract_transform(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

// What the policy makes of a failed hook (under vx::recover, so anything
// raised here has the hook's error as its context, as in an except clause).
nb::object apply_policy(nb::handle self, nb::handle query, nb::handle failed) {
    nb::object on_error = vx::getattr(self, "on_error");
    if (vx::compare(on_error, keep, Py_EQ)) return vx::Call().arg(query).method(self, "_keep_fallback");
    if (vx::compare(on_error, raise_policy, Py_EQ)) vx::Outcome::failure(nb::borrow(failed)).rethrow();
    if (vx::compare(on_error, empty, Py_EQ)) return vx::new_list();
    vx::raise_from(vx::Coded::Value, vx::message(texts::kUnknownPolicy, on_error), failed);
}

vx::Coro transform(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    bool single = vx::truthy(a["return_str"]);
    if (single && !vx::truthy(vx::getattr(self, "supports_single_output")))
        vx::raise(vx::Coded::NotImplemented, vx::message(texts::kSingleOutput));
    check_query(query);

    vx::Outcome hook = co_await vx::attempt(call_hook(nb::borrow(self), nb::borrow(query), "_transform"));
    nb::object results = under_policy(self, query, hook);

    if (!single) co_return results;
    if (!vx::truthy(results)) co_return nb::none();
    co_return vx::getitem(results, nb::int_(0));
}

nb::object resolve_lm_component_inputs(vx::Args& a) {
    nb::handle self = a["self"], processor = a["lm_request_processor"], fallbacks = a["fallback_lms"];
    bool has_processor = vx::truthy(processor);
    if (has_processor == vx::truthy(a["lm_invoker"])) vx::raise(vx::Coded::Value, vx::message(texts::kExactlyOneModel));
    if (!has_processor)
        return nb::make_tuple(a["lm_invoker"], vx::truthy(fallbacks) ? nb::borrow(fallbacks) : vx::new_list());
    if (vx::truthy(fallbacks)) vx::raise(vx::Coded::Value, vx::message(texts::kFallbacksWithProcessor));
    vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(texts::kProcessorDeprecated));
    nb::object cascade = vx::Call().method(processor, "to_lm_invoker_cascade");
    return nb::make_tuple(vx::getattr(cascade, "lm_invoker"), vx::getattr(cascade, "fallback_lms"));
}

nb::object keep_fallback(vx::Args& a) {
    nb::handle query = a["query"];
    nb::list out = vx::new_list();
    if (PyUnicode_Check(query.ptr())) {
        out.append(query);
    } else if (PyList_Check(query.ptr())) {
        vx::for_each(query, [&](nb::handle item) { out.append(nb::str(item)); });
    } else if (PyDict_Check(query.ptr())) {
        return vx::call1(globals["flatten_str_dict"], query);
    } else {
        out.append(nb::str(query));
    }
    return out;
}

nb::object normalize_lm_output(vx::Args& a) {
    nb::handle output = a["lm_output"];
    nb::object structured = vx::getattr(output, "structured_output");
    if (vx::truthy(structured)) {
        if (vx::isinstance(structured, globals["BaseModel"])) return vx::Call().method(structured, "model_dump");
        return structured;
    }
    nb::object texts = vx::getattr(output, "texts");
    if (vx::len(texts) > 1) return texts;
    return vx::getattr(output, "text");
}

// The extractor json_extractor makes: result[key], the key being its closure.
nb::object extract_key(nb::handle key, vx::Args& a) {
    nb::handle result = a["result"];
    if (!vx::contains(result, key)) vx::raise(PyExc_KeyError, vx::message(texts::kKeyNotFound, nb::repr(key)));
    return vx::getitem(result, key);
}

nb::object json_extractor(vx::Args& a) {
    return vx::make_function({"extractor",
                              "BaseQueryTransformer.json_extractor.<locals>.extractor",
                              "vexo_retrieval.query_transformer.query_transformer",
                              "The value under the key in a structured model output.",
                              {vx::arg("result")
                                   .ann("dict[str, Any]")
                                   .doc("A structured output's dictionary, as `_normalize_lm_output` gives it."),
                               vx::returns("Queries")}},
                             extract_key, a["key"]);
}

nb::object default_extract_func(vx::Args& a) {
    nb::handle result = a["result"];
    if (PyUnicode_Check(result.ptr()) || PyList_Check(result.ptr())) return nb::borrow(result);
    if (PyDict_Check(result.ptr())) return vx::call1(globals["flatten_str_dict"], result);
    vx::raise(vx::Coded::Value, vx::message(texts::kUnsupportedOutput));
}

nb::object define_error_handling(nb::module_& m) {
    vx::ClassBody body(m, "ErrorHandling", "What a query transformer does when its transformation fails.");
    body.attr("KEEP", nb::str("keep")).attr("EMPTY", nb::str("empty")).attr("RAISE", nb::str("raise"));
    return vx::define_class(m, body, nb::make_tuple(m.attr("StrEnum")));
}

}  // namespace

namespace vexo_retrieval::query_transformer {

void check_query(nb::handle query) {
    PyObject* q = query.ptr();
    if (!PyUnicode_Check(q) && !PyList_Check(q) && !PyDict_Check(q))
        vx::raise(vx::Coded::Value, vx::message(texts::kBadQueryType));
    if (PyUnicode_Check(q) && vx::strips_to_nothing(query))
        vx::raise(vx::Coded::Value, vx::message(texts::kBlankQuery));
}

nb::object under_policy(nb::handle self, nb::handle query, const vx::Outcome& hook) {
    return vx::recover(hook, [&](nb::handle failed) { return apply_policy(self, query, failed); });
}

}  // namespace vexo_retrieval::query_transformer

VX_MODULE("vexo_retrieval.query_transformer.query_transformer") {
    m.attr("__doc__") = "The base of query transformers, their error policy and the query types.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "enum", {"StrEnum"});
    vx::reexport(m, "typing", {"Any", "Callable", "Literal", "overload"});
    vx::reexport(m, "vexo_core.schema", {"Component", "main"});
    vx::reexport(m, "vexo_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    vx::reexport(m, "vexo_inference.request_processor", {"LMRequestProcessor"});
    vx::reexport(m, "vexo_inference.schema", {"LMOutput"});
    vx::reexport(m, "pydantic", {"BaseModel"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.utils.dict_utils", {"flatten_str_dict"});
    globals.bind(m);
    nb::handle str_t = vx::builtin("str");
    m.attr("Queries") = str_t | vx::list_of(str_t);

    nb::object policy = define_error_handling(m);
    keep = vx::getattr(policy, "KEEP");
    empty = vx::getattr(policy, "EMPTY");
    raise_policy = vx::getattr(policy, "RAISE");

    vx::ClassBody body(m, "BaseQueryTransformer",
                       "Base of query transformers: checks the query, runs `_transform` under the error policy and "
                       "shapes the result.");
    body.attr("supports_single_output", nb::bool_(true))
        .annotate("supports_single_output", "bool")
        .annotate("extract_func", "Callable[[Queries | dict[str, Queries]], Queries]")
        .annotate("on_error", "ErrorHandling")
        .def("__init__", {"self", extract_func_param(), on_error_param(raise_policy), vx::returns("None")}, init,
             "Keep the extractor and the error policy.")
        .def("_transform", {"self", hook_query_param(), vx::returns("list[str]").doc("The transformed strings.")},
             abstract_transform, "Transform the query. Subclasses implement it.")
        .decorate("_transform", m.attr("abstractmethod"))
        .def("transform",
             {"self", query_param(),
              vx::kwonly("return_str", false)
                  .ann("bool")
                  .doc("Return the first string of the result instead of the list, or None when the result is "
                       "empty. Defaults to False. A transformer that may give several strings per query "
                       "(`supports_single_output` false) refuses True with RetrievalNotImplementedError before it "
                       "looks at the query."),
              vx::returns("list[str] | str | None")
                  .doc("The strings the transformer made (or the policy's fallback); with `return_str` the first of "
                       "them, or None.")},
             transform,
             "Transform the query: a list of strings, or with `return_str` the first of them (None when there is none)."
             "\n\n"
             "A failed transformation follows the instance's `on_error`: raised again (the default), the query kept "
             "as a list of strings, or an empty list; nothing is logged. The checks of `query` and `return_str` "
             "raise whatever `on_error` says.")
        .decorate("transform", m.attr("main"))
        .def("_resolve_lm_component_inputs",
             {"self", lm_request_processor_param(), positional(lm_invoker_param()), positional(fallback_lms_param()),
              vx::returns("tuple[BaseLMInvoker, list[BaseLMInvoker]]")
                  .doc("The invoker and the fallback list (a new empty list when there are none).")},
             resolve_lm_component_inputs,
             "The invoker and fallback invokers to use, from exactly one of a request processor (deprecated) and an "
             "invoker.")
        .def("_keep_fallback", {"self", hook_query_param(), vx::returns("list[str]")}, keep_fallback,
             "The query as a list of strings: what the KEEP policy returns.")
        .def_static("_normalize_lm_output",
                    {vx::arg("lm_output").ann("LMOutput").doc("What the model component's `_invoke_lm` returned."),
                     vx::returns("Queries | dict[str, Any]")},
                    normalize_lm_output,
                    "The structured output (a model as a dictionary), else the texts when there are several, else the "
                    "text.")
        .def_static("json_extractor",
                    {vx::arg("key").ann("str").doc(
                         "The key read from the structured output's dictionary; the extractor raises KeyError "
                         "naming it when the output lacks it."),
                     vx::returns("Callable[[dict[str, Any]], Queries]")
                         .doc("A new function of one argument, `result`, returning `result[key]` unchanged.")},
                    json_extractor, "An extractor that takes the value under `key` from a structured output.")
        .def_static("_default_extract_func",
                    {vx::arg("result").ann(kQueries).doc("A normalised model output."), vx::returns("Queries")},
                    default_extract_func, "A string or list as it is, a dictionary flattened to its strings.");
    nb::object cls = vx::define_class(m, body, nb::make_tuple(m.attr("Component"), m.attr("ABC")));

    // One string (or None) with return_str, else a list; each shows the implementation's docstring.
    vx::declare_overloads(vx::getattr(cls, "transform"),
                          {{"self", vx::arg("query").ann(kQueries), vx::kwonly("return_str").ann("Literal[True]"),
                            vx::returns("str | None")},
                           {"self", vx::arg("query").ann(kQueries),
                            vx::kwonly("return_str", nb::ellipsis()).ann("Literal[False]"), vx::returns("list[str]")}});
}
