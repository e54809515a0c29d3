// The base of the SQL retrievers: the caller's SQL is checked, one statement
// gives one data frame and a list of statements a list, run concurrently.
#include "vexo_retrieval/retriever/sql_statements.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::sql;

vx::Kept cls;  // BaseSQLRetriever
vx::Globals globals;
constexpr char kModule[] = "vexo_retrieval.retriever.sql_retriever_v2";

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], extract = a["extract_func"], preprocess = a["preprocess_query_func"];
    vx::Call().super_method(cls, self, "__init__");
    vx::setattr(self, "data_store", a["data_store"]);
    vx::setattr(self, "lm_request_processor", a["lm_request_processor"]);
    vx::setattr(self, "extract_func",
                vx::truthy(extract) ? nb::borrow(extract) : vx::getattr(self, "_default_extract_func"));
    vx::setattr(self, "preprocess_query_func",
                vx::truthy(preprocess) ? nb::borrow(preprocess) : identity_function(kModule));
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    if (PyList_Check(query.ptr())) {
        // Every statement is checked before any of them runs.
        vx::for_each(query, [](nb::handle item) {
            if (!is_nonblank_text(item)) vx::raise(vx::Coded::Value, vx::message(texts::kEmptyQuery));
        });
        co_return co_await vx::Call()
            .kw("queries", query)
            .kw("return_query", a["return_query"])
            .extra(a["kwargs"])
            .method(self, "_retrieve_batch");
    }
    if (!is_nonblank_text(query)) vx::raise(vx::Coded::Value, vx::message(texts::kEmptyQuery));
    if (!a["query_filter"].is_none())
        vx::log(vx::getattr(self, "_logger"), vx::Level::Debug, vx::message(texts::kFilterIgnored));
    co_return co_await vx::Call()
        .kw("query", query)
        .kw("return_query", a["return_query"])
        .extra(a["kwargs"])
        .method(self, "_retrieve_single");
}

vx::Coro retrieve_single(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.sql_retriever_v2") {
    using vexo_retrieval::retriever::overload_params;
    using vexo_retrieval::retriever::query_filter_param;
    m.attr("__doc__") = "The base of the SQL retrievers that run SQL on a data store and return data frames.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "typing", {"Any", "Callable", "Literal"});
    m.attr("pd") = vx::import("pandas");
    vx::reexport(m, "vexo_core.schema", {"main"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter"});
    vx::reexport(m, "vexo_datastore.data_store.base", {"BaseDataStore"});
    vx::reexport(m, "vexo_inference.request_processor", {"LMRequestProcessor"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.retriever", {"BaseRetriever"});
    bind_parser();
    globals.bind(m);

    vx::ClassBody body(m, "BaseSQLRetriever",
                       "Base of the SQL retrievers: runs SQL on a data store and returns its data frames; a failed "
                       "statement may be corrected by a language model.");
    body.annotate("data_store", "BaseDataStore")
        .annotate("lm_request_processor", "LMRequestProcessor | None")
        .annotate("extract_func", "Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]]")
        .annotate("preprocess_query_func", "Callable[[str], str]");
    body.def("__init__",
             {"self", current_store_param(), lm_request_processor_param(), extract_func_param(),
              preprocess_query_func_param(), vx::returns("None")},
             init, "Hold the store and the correction collaborators; nothing is checked or called.")
        .def("retrieve",
             {"self",
              vx::arg("query")
                  .ann("str | list[str]")
                  .doc("One SQL statement, or a list of statements run concurrently. Each must be a str holding more "
                       "than whitespace, else RetrievalValueError before any runs; a tuple is refused like any other "
                       "non-str. The text runs as written, whitespace included."),
              query_filter_param().doc(
                  "Accepted so that the signature matches the other retrievers, and ignored: with one statement, a "
                  "filter that is not None logs a debug line. Defaults to None."),
              vx::kwonly("return_query", false)
                  .ann("bool")
                  .doc("When true, each result is the pair (the statement as executed, after preprocessing; its "
                       "DataFrame). Defaults to False."),
              vx::kwargs("kwargs").ann("Any").doc(
                  "Handed unchanged to `_retrieve_single` with each statement: BasicSQLRetriever takes `params` "
                  "(bind parameters), `max_rows` (row limit) and `prompt_kwargs` (extra prompt variables of a "
                  "correction) and ignores any other, a `threshold` or `top_k` included."),
              vx::returns(
                  "pd.DataFrame | tuple[str, pd.DataFrame] | list[pd.DataFrame] | list[tuple[str, pd.DataFrame]]")
                  .doc("The store's DataFrame, or the pair with return_query; for a list of statements, a list of "
                       "those in statement order.")},
             retrieve,
             "Run one SQL statement, or each statement of a list concurrently, and return the data frames; with "
             "return_query, each with the SQL as executed.")
        .decorate("retrieve", globals["main"])
        .def("_retrieve_single",
             {"self", vx::arg("query", nb::none()).ann("str | None"), vx::kwargs("kwargs").ann("Any"),
              vx::returns("pd.DataFrame | tuple[str, pd.DataFrame]")},
             retrieve_single, "Run one statement. Subclasses implement it.")
        .decorate("_retrieve_single", globals["abstractmethod"]);
    def_default_extractor(body);
    nb::object frame_retriever = vx::getitem(globals["BaseRetriever"], vx::getattr(globals["pd"], "DataFrame"));
    cls = vx::define_class(m, body, nb::make_tuple(frame_retriever, globals["ABC"]));

    // The result's shape follows the query's type and the flag (the implementation's docstring explains them).
    auto shape = [](const char* query, const vx::Param& return_query, const char* result) {
        return overload_params({"self", vx::arg("query").ann(query), query_filter_param(), return_query,
                                vx::kwargs("kwargs").ann("Any"), vx::returns(result)});
    };
    const vx::Param with_sql = vx::kwonly("return_query").ann("Literal[True]");
    const vx::Param frames_only = vx::kwonly("return_query", false).ann("Literal[False]");
    vx::declare_overloads(vx::getattr(cls, "retrieve"), {shape("str", with_sql, "tuple[str, pd.DataFrame]"),
                                                         shape("str", frames_only, "pd.DataFrame"),
                                                         shape("list[str]", with_sql, "list[tuple[str, pd.DataFrame]]"),
                                                         shape("list[str]", frames_only, "list[pd.DataFrame]")});
}
