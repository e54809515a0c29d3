// The retriever base: one query or a list of queries, answered by hooks that
// subclasses implement. A list runs one single-query hook per query, together.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;

vx::Globals globals;  // `LoggerManager` is read at each construction, as a def would

// The filter as this base sees it: only handed on.
vx::Param handed_filter() {
    return query_filter_param("Handed to the hooks by name, also when None. Defaults to None.");
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::keep_class_logger(self, globals["LoggerManager"]);
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    if (PyList_Check(query.ptr()))
        co_return co_await vx::Call()
            .kw("queries", query)
            .kw("query_filter", a["query_filter"])
            .extra(a["kwargs"])
            .method(self, "_retrieve_batch");
    co_return co_await vx::Call()
        .kw("query", query)
        .kw("query_filter", a["query_filter"])
        .extra(a["kwargs"])
        .method(self, "_retrieve_single");
}

vx::Coro retrieve_single(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

vx::Coro retrieve_batch(vx::Args a) {
    nb::handle self = a["self"], kwargs = a["kwargs"];
    vx::Gather singles;
    vx::for_each(a["queries"], [&](nb::handle query) {
        singles.add(vx::Call().kw("query", query).extra(kwargs).method(self, "_retrieve_single"));
    });
    co_return co_await singles.all();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.retriever") {
    m.attr("__doc__") = "The base of retrievers that answer one query or a list of queries.";
    vx::reexport(m, "abc", {"abstractmethod"});
    vx::reexport(m, "typing", {"Any", "Generic", "TypeVar"});
    vx::reexport(m, "vexo_core.schema", {"Component", "main", "Chunk"});
    vx::reexport(m, "vexo_core.utils", {"LoggerManager"});
    globals.bind(m);
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter"});
    nb::object t = vx::type_var(m, "T");
    nb::handle str_t = vx::builtin("str");
    m.attr("QueryType") = str_t | vx::list_of(str_t);

    vx::ClassBody body(m, "BaseRetriever", "Base of retrievers: one query gives T, a list of queries gives list[T].");
    body.def("__init__", {"self", vx::returns("None")}, init,
             "Set `_logger`, the logger named after the instance's own class.")
        .def("retrieve",
             {"self",
              vx::arg("query", nb::none())
                  .ann("str | list[str] | None")
                  .doc("One query, or a list of queries answered concurrently, one result per query in order; "
                       "anything that is not a list, a tuple included, is one query. Defaults to None."),
              handed_filter(),
              vx::kwargs("kwargs").ann("Any").doc(
                  "Handed unchanged to the hooks, the same values for every query of a list; what they mean "
                  "(`top_k`, `threshold`, ...) is the subclass's."),
              vx::returns("T | list[T]").doc("The result of one query; for a list, the results in query order.")},
             retrieve,
             "Retrieve for one query, or for each query of a list concurrently.\n\n"
             "This base catches nothing: what the subclass's hook raises reaches the caller, for a list the first "
             "failure among its queries. A subclass that inherits this method may catch failures, ignore keywords "
             "or compare `threshold` with scores of its own making: its class docstring says so.")
        .decorate("retrieve", m.attr("main"))
        .def(
            "_retrieve_single",
            {"self", vx::arg("query", nb::none()).ann("str | None"), vx::kwargs("kwargs").ann("Any"), vx::returns("T")},
            retrieve_single, "Retrieve for one query. Subclasses implement it.")
        .decorate("_retrieve_single", m.attr("abstractmethod"))
        .def("_retrieve_batch",
             {"self", vx::arg("queries").ann("list[str]"), vx::kwargs("kwargs").ann("Any"), vx::returns("list[T]")},
             retrieve_batch, "Retrieve for each query together; results in query order.");
    nb::object generic = vx::getitem(m.attr("Generic"), t);
    nb::object cls = vx::define_class(m, body, nb::make_tuple(m.attr("Component"), generic));

    // The result's shape follows the query's: one query gives T, a list gives list[T].
    vx::declare_overloads(vx::getattr(cls, "retrieve"),
                          {overload_params({"self", vx::arg("query").ann("str"), handed_filter(),
                                            vx::kwargs("kwargs").ann("Any"), vx::returns("T")}),
                           overload_params({"self", vx::arg("query").ann("list[str]"), handed_filter(),
                                            vx::kwargs("kwargs").ann("Any"), vx::returns("list[T]")}),
                           overload_params({"self", vx::arg("query", nb::none()).ann("None"), handed_filter(),
                                            vx::kwargs("kwargs").ann("Any"), vx::returns("T")})});
}
