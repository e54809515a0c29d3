// What the query transformers share: the parameters of their signatures, the
// base's guard around a hook (which the text-to-SQL transformer runs around
// its own generating step), and the constructor, concurrent model requests and
// conversion checks of the language-model transformers.
#pragma once

#include "interop/interop.hpp"
#include "vexo_retrieval/query_transformer/texts.hpp"

namespace vexo_retrieval::query_transformer {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Parameters, each declared once with its doc

inline constexpr char kQueries[] = "Queries | dict[str, Queries]";

// transform's query.
inline vx::Param query_param() {
    return vx::arg("query").ann(kQueries).doc(
        "The query: a non-empty string, a list of strings, or a dictionary of prompt variables whose values are "
        "strings or lists of strings. Anything else (None, a tuple, a number) or a blank string raises "
        "RetrievalValueError whatever `on_error` says; an empty list or dictionary is not refused.");
}

// The hooks' query: what transform let through, the caller's own object.
inline vx::Param hook_query_param(const char* annotation = kQueries) {
    return vx::arg("query")
        .ann(annotation)
        .doc(
            "The query as transform let it through (the caller's own object): a string, a list of strings, or a "
            "dictionary of prompt variables.");
}

inline vx::Param extract_func_param() {
    return vx::arg("extract_func", nb::none())
        .ann("Callable[[Queries | dict[str, Queries]], Queries] | None")
        .doc(
            "Turns each normalised model output (a string, a list of strings, or a dictionary for a structured "
            "output) into a string or a list of strings. Defaults to None: `_default_extract_func`, which keeps a "
            "string or list and flattens a dictionary into its strings; `json_extractor(key)` makes one for a "
            "structured output.");
}

inline constexpr char kOnErrorDoc[] =
    "What transform does when the transformation fails with an Exception: ErrorHandling.RAISE raises it again, "
    "KEEP returns the query itself as a list of strings, EMPTY an empty list; the plain strings \"raise\", \"keep\" "
    "and \"empty\" work the same. Defaults to RAISE. Not checked: any other value makes a failed transformation "
    "raise RetrievalValueError. The query's own checks and cancellation are never covered.";

// on_error, whose default is the policy RAISE (evaluated once, at class definition).
inline vx::Param on_error_param(nb::handle raise_policy, const char* doc = kOnErrorDoc) {
    return vx::arg("on_error", raise_policy).ann("ErrorHandling").doc(doc);
}

// The model arguments, as the constructors take them (the invoker and its
// fallbacks keyword-only).
inline vx::Param lm_request_processor_param() {
    return vx::arg("lm_request_processor", nb::none())
        .ann("LMRequestProcessor | None")
        .doc(
            "Deprecated (logs a warning at each construction): a request processor whose invoker and fallbacks "
            "are used. Give exactly one of it and `lm_invoker`, else RetrievalValueError. Defaults to None.");
}
inline vx::Param lm_invoker_param() {
    return vx::kwonly("lm_invoker", nb::none())
        .ann("BaseLMInvoker | None")
        .doc(
            "The language model asked for each transformation. Give exactly one of it and `lm_request_processor`, "
            "else RetrievalValueError. Defaults to None.");
}
inline vx::Param fallback_lms_param() {
    return vx::kwonly("fallback_lms", nb::none())
        .ann("list[BaseLMInvoker] | None")
        .doc(
            "Invokers tried in order when `lm_invoker` fails; with `lm_request_processor` a non-empty list raises "
            "RetrievalValueError. Defaults to None: no fallbacks.");
}

// The same parameter taken by position or keyword.
inline vx::Param positional(vx::Param p) {
    p.kind = vx::Param::Positional;
    return p;
}

// ---------------------------------------------------------------------------
// The base's guard around a hook (defined with the base class)

// transform's checks of the query, made before any hook runs: a str, list or
// dict (subclasses count), and a str that is not blank.
void check_query(nb::handle query);

// What transform makes of its hook's outcome: the hook's result, else what the
// instance's error policy makes of the failure (the KEEP fallback, an empty
// list, the error raised again, or the error for an unknown policy).
// Cancellation and the other BaseExceptions pass untouched.
nb::object under_policy(nb::handle self, nb::handle query, const vx::Outcome& hook);

// OneToOneQueryTransformer._transform as its module defines it, kept when the
// class is made, before host code can replace it on the class: the text-to-SQL
// transformer does the work of that step itself only while an instance's
// `_transform` is this very function, so a replacement always runs.
inline vx::Kept g_one_to_one_transform;

// self.<hook>(query), called and awaited as one frame, so that under
// vx::attempt a hook that fails on the call itself fails as its await would.
inline vx::Coro call_hook(nb::object self, nb::object query, vx::Name hook) {
    co_return co_await vx::Call().arg(query).method(self, hook);
}

// ---------------------------------------------------------------------------
// The language-model transformers

// The class-level prompt variables of the transformers that fill `query`: a
// new set for each class.
inline nb::set prompt_vars() {
    nb::set names = vx::new_set();
    names.add(nb::str("query"));
    return names;
}

// The shape of a language-model transformer's constructor.
struct LMConstructor {
    bool combine_func = false;  // the many-to-one shape takes combine_func after extract_func
};

inline constexpr char kLMConstructorDoc[] =
    "Resolve the language model (refusing a bad combination of model arguments), then initialise the model "
    "component and the transformer base.";

// The parameters of the language-model transformers' constructor (its doc is kLMConstructorDoc).
inline std::vector<vx::Param> lm_constructor_params(nb::handle raise_policy, LMConstructor shape = {}) {
    std::vector<vx::Param> params{"self", lm_request_processor_param(), extract_func_param()};
    if (shape.combine_func)
        params.push_back(vx::arg("combine_func", nb::none())
                             .ann("Callable[[list[str]], str] | None")
                             .doc("Merges a list of queries (the query itself, or a list value of a dictionary "
                                  "query) into the one text sent to the model. Defaults to None: "
                                  "`_default_combine_func`, the queries joined with a blank line between them."));
    params.push_back(on_error_param(raise_policy));
    params.push_back(lm_invoker_param());
    params.push_back(fallback_lms_param());
    params.push_back(vx::returns("None"));
    return params;
}

// What a language-model transformer module imports besides the shared names.
struct LMImports {
    const char* lm_component_from;  // the module LMComponent is imported from
    bool asyncio = false;           // `import asyncio`
};

// Binds the imports of a language-model transformer module, as its Python
// form imports them.
inline void bind_imports(nb::module_& m, LMImports imports) {
    if (imports.asyncio) m.attr("asyncio") = vx::import("asyncio");
    vx::reexport(m, "typing", {"Callable"});
    vx::reexport(m, imports.lm_component_from, {"LMComponent"});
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
    std::vector<nb::object> resolved =
        resolve_models(self, a["lm_request_processor"], a["lm_invoker"], a["fallback_lms"]);
    // Two bases, each initialised by name with its own arguments: super() would
    // start at the query-transformer base and pass one set of arguments on.
    vx::Call()
        .arg(self)
        .kw("lm_invoker", resolved[0])
        .kw("fallback_lms", resolved[1])(vx::getattr(lm_component, "__init__"));
    vx::Call()
        .arg(self)
        .kw("extract_func", a["extract_func"])
        .kw("on_error", a["on_error"])(vx::getattr(base, "__init__"));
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
    if (PyUnicode_Check(input.ptr())) output = co_await vx::Call().kw("query", input).method(self, "_invoke_lm");
    else output = co_await vx::Call().extra(vx::kwargs_of(input)).method(self, "_invoke_lm");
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
    if (PyUnicode_Check(query.ptr()) || PyDict_Check(query.ptr())) add(query);
    else vx::for_each(query, add);
    return requests.all();
}

// The items of a list result after checking that all are strings (a copy, so
// a list that changes while it is read cannot slip anything else through).
inline nb::list string_items(nb::handle extracted) {
    nb::list items = vx::to_list(extracted);
    for (nb::handle item : items)
        if (!PyUnicode_Check(item.ptr())) vx::raise(vx::Coded::Value, vx::message(texts::kNonStringItems, extracted));
    return items;
}

}  // namespace vexo_retrieval::query_transformer
