// The base of the deprecated SQL retrievers over the legacy SQL store.
#include "vexo_retrieval/retriever/sql_statements.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::sql;

vx::Kept cls;  // BaseSQLRetriever
vx::Globals globals;
constexpr char kModule[] = "vexo_retrieval.retriever.sql_retriever.sql_retriever";

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], extract = a["extract_func"], preprocess = a["preprocess_query_func"];
    vx::Call().super_method(cls, self, "__init__");
    vx::setattr(self, "sql_data_store", a["sql_data_store"]);
    vx::setattr(self, "lm_request_processor", a["lm_request_processor"]);
    vx::setattr(self, "extract_func",
                extract.is_none() ? vx::getattr(self, "_default_extract_func") : nb::borrow(extract));
    vx::setattr(self, "preprocess_query_func",
                preprocess.is_none() ? identity_function(kModule) : nb::borrow(preprocess));
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    if (!is_nonblank_text(a["query"])) vx::raise(vx::Coded::Value, vx::message(texts::kEmptyQuery));
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.sql_retriever.sql_retriever") {
    m.attr("__doc__") = "The base of the deprecated SQL retrievers over the legacy SQL data store.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "typing", {"Any", "Callable"});
    m.attr("pd") = vx::import("pandas");
    vx::reexport(m, "vexo_core.event", {"EventEmitter"});
    vx::reexport(m, "vexo_core.schema", {"Component", "main"});
    vx::reexport(m, "vexo_core.utils.imports", {"deprecated"});
    vx::reexport(m, "vexo_datastore.sql_data_store.sql_data_store", {"BaseSQLDataStore"});
    vx::reexport(m, "vexo_inference.request_processor", {"LMRequestProcessor"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError", "RetrievalValueError"});
    bind_parser();
    globals.bind(m);

    vx::ClassBody body(m, "BaseSQLRetriever",
                       "Deprecated base of the SQL retrievers over the legacy SQL data store: the store, an optional "
                       "language model that corrects failed SQL, its extractor and the SQL preprocessing.");
    body.annotate("sql_data_store", "BaseSQLDataStore")
        .annotate("lm_request_processor", "LMRequestProcessor | None")
        .annotate("extract_func", "Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]]")
        .annotate("preprocess_query_func", "Callable[[str], str]");
    def_deprecated_init(body, globals["deprecated"],
                        {"self", legacy_store_param(), lm_request_processor_param(), extract_func_param(),
                         preprocess_query_func_param(), vx::returns("None")},
                        init, "Hold the store and the correction collaborators; nothing is checked or called.",
                        texts::kUseCurrentBase);
    body.def("retrieve",
             legacy_retrieve_params("The SQL text. This base refuses one that is not a str, or is blank, with "
                                    "RetrievalValueError, and raises RetrievalNotImplementedError for any other: "
                                    "subclasses run it."),
             retrieve, "Run the SQL text and return the store's data frame; with return_query, with the SQL.")
        .decorate("retrieve", globals["main"])
        .decorate("retrieve", globals["abstractmethod"]);
    def_default_extractor(body);
    cls = vx::define_class(m, body, nb::make_tuple(globals["Component"], globals["ABC"]));
}
