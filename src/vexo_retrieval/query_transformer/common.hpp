// What the language-model query transformers share: their constructor, the
// concurrent model requests of the one-to-one and one-to-many shapes, and the
// messages and checks of their conversion steps.
#pragma once

#include "interop/interop.hpp"

namespace vexo_retrieval::query_transformer {

namespace nb = nanobind;

inline constexpr char kNotStringOrList[] = ". Update the extractor to return a string or list and retry.";
inline constexpr char kNonStringItems[] = ". Update the extractor to return only strings and retry.";

// The class-level prompt variables of the transformers that fill `query`: a
// new set for each class.
inline nb::set prompt_vars() {
    nb::set names;
    names.add(nb::str("query"));
    return names;
}

// The parameters of the language-model transformers' constructor, with
// `combine_func` after `extract_func` for the many-to-one shape.
inline std::vector<vx::Param> constructor_params(nb::handle raise_policy, bool combine) {
    std::vector<vx::Param> params{
        "self",
        vx::arg("lm_request_processor", nb::none()).ann("LMRequestProcessor | None"),
        vx::arg("extract_func", nb::none()).ann("Callable[[Queries | dict[str, Queries]], Queries] | None"),
    };
    if (combine) params.push_back(vx::arg("combine_func", nb::none()).ann("Callable[[list[str]], str] | None"));
    params.push_back(vx::arg("on_error", raise_policy).ann("ErrorHandling"));
    params.push_back(vx::kwonly("lm_invoker", nb::none()).ann("BaseLMInvoker | None"));
    params.push_back(vx::kwonly("fallback_lms", nb::none()).ann("list[BaseLMInvoker] | None"));
    params.push_back(vx::returns("None"));
    return params;
}

// Binds the imports of a language-model transformer module, as its Python
// form imports them (`LMComponent` from `lm_component_from`).
inline void bind_imports(nb::module_& m, const char* lm_component_from, bool with_asyncio) {
    if (with_asyncio) m.attr("asyncio") = vx::import("asyncio");
    vx::reexport(m, "typing", {"Callable"});
    vx::reexport(m, lm_component_from, {"LMComponent"});
    vx::reexport(m, "vexo_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    vx::reexport(m, "vexo_inference.request_processor", {"LMRequestProcessor"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.query_transformer.query_transformer",
                 {"BaseQueryTransformer", "ErrorHandling", "Queries"});
}

// The invoker and fallback list to use: self._resolve_lm_component_inputs(...)
// of the three arguments, unpacked into exactly two values.
inline std::vector<nb::object> resolve_models(nb::handle self, nb::handle processor, nb::handle invoker,
                                              nb::handle fallbacks) {
    return vx::unpack(vx::Call()
                          .kw("lm_request_processor", processor)
                          .kw("lm_invoker", invoker)
                          .kw("fallback_lms", fallbacks)
                          .method(self, "_resolve_lm_component_inputs"),
                      2);
}

// The constructor's steps: resolve the model arguments (which refuses a bad
// combination before any initialiser runs), then the language-model
// component's initialiser, then the query-transformer base's, each by name.
inline void init_lm_transformer(vx::Args& a, nb::handle lm_component, nb::handle base) {
    nb::handle self = a["self"];
    std::vector<nb::object> resolved = resolve_models(self, a["lm_request_processor"], a["lm_invoker"], a["fallback_lms"]);
    vx::Call().arg(self).kw("lm_invoker", resolved[0]).kw("fallback_lms", resolved[1])(
        vx::getattr(lm_component, "__init__"));
    vx::Call().arg(self).kw("extract_func", a["extract_func"]).kw("on_error", a["on_error"])(vx::getattr(base, "__init__"));
}

// __init__ of a transformer module whose globals are *G.
template <vx::Globals* G>
nb::object init(vx::Args& a) {
    init_lm_transformer(a, (*G)["LMComponent"], (*G)["BaseQueryTransformer"]);
    return nb::none();
}

// One model request for one input: a string goes as the prompt variable
// `query`, anything else as its own keyword arguments (as `**input` would).
// The output is normalised by `normalize` when given (the base class's own
// function), else by the instance's `_normalize_lm_output`.
inline vx::Coro request(nb::object self, nb::object input, nb::object normalize) {
    nb::object output;
    if (PyUnicode_Check(input.ptr()))
        output = co_await vx::Call().kw("query", input).method(self, "_invoke_lm");
    else
        output = co_await vx::Call().extra(vx::kwargs_of(input)).method(self, "_invoke_lm");
    if (normalize.is_valid()) co_return vx::call1(normalize, output);
    co_return vx::Call().arg(output).method(self, "_normalize_lm_output");
}

// The normalised outputs of one request per input, all sent together, in
// input order. A string or a dictionary is one input; a list is its items.
inline nb::object request_all(nb::handle self, nb::handle query, nb::handle normalize) {
    vx::Gather requests;
    auto add = [&](nb::handle input) {
        requests.add(request(nb::borrow(self), nb::borrow(input), nb::borrow(normalize)));
    };
    if (PyUnicode_Check(query.ptr()) || PyDict_Check(query.ptr()))
        add(query);
    else
        vx::for_each(query, add);
    return requests.all();
}

// The items of a list result after checking that all are strings (a copy, so
// a list that changes while it is read cannot slip anything else through).
inline nb::list string_items(nb::handle extracted) {
    nb::list items = vx::to_list(extracted);
    for (nb::handle item : items)
        if (!PyUnicode_Check(item.ptr()))
            vx::raise(vx::Coded::Value,
                      vx::message({"Expected list of strings, but found non-string items in: ", extracted, kNonStringItems}));
    return items;
}

// A context variable through which the text-to-SQL transformer learns which
// input each result of the one-to-one step came from: it sets [self, query,
// None]; the one-to-one step, run for that very instance and query, puts the
// input positions of its results in the last slot.
inline nb::handle result_sources() {
    static vx::Kept var;
    if (!var.get())
        var = vx::Call().arg(nb::str("vexo_retrieval.result_sources")).kw("default", nb::none())(
            vx::import_from("contextvars", "ContextVar"));
    return var;
}

}  // namespace vexo_retrieval::query_transformer
