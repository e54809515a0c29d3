// The retriever base: one query or a list of queries, answered by hooks that
// subclasses implement. A list runs one single-query hook per query, together.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

nb::object init(vx::Args& a) {
    nb::handle self = a[0];
    nb::object name = vx::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), "__name__");
    if (PyObject_SetAttr(self.ptr(), vx::intern("_logger"), vx::get_logger(name).ptr()) < 0)
        vx::throw_error_already_set();
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    // a: self, query, query_filter, kwargs
    if (PyList_Check(a[1].ptr()))
        co_return co_await vx::Call().kw("queries", a[1]).kw("query_filter", a[2]).extra(a[3]).method(a[0], "_retrieve_batch");
    co_return co_await vx::Call().kw("query", a[1]).kw("query_filter", a[2]).extra(a[3]).method(a[0], "_retrieve_single");
}

vx::Coro retrieve_single(vx::Args) {
    PyErr_SetNone(vx::coded(vx::Coded::NotImplemented).ptr());
    vx::throw_error_already_set();
    co_return nb::none();
}

PyObject* gather = nullptr;

// asyncio.gather over one self._retrieve_single(query=q, **kwargs) per query.
nb::object gather_singles(nb::handle self, nb::handle queries, nb::handle kwargs) {
    nb::list coros;
    vx::for_each(queries, [&](nb::handle q) { coros.append(vx::Call().kw("query", q).extra(kwargs).method(self, "_retrieve_single")); });
    nb::object args = nb::steal(PyList_AsTuple(coros.ptr()));
    if (!args.is_valid()) vx::throw_error_already_set();
    PyObject* future = PyObject_Call(gather, args.ptr(), nullptr);
    if (!future) vx::throw_error_already_set();
    return nb::steal(future);
}

vx::Coro retrieve_batch(vx::Args a) {
    // a: self, queries, kwargs
    co_return co_await gather_singles(a[0], a[1], a[2]);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.retriever", false) {
    m.attr("__doc__") = "The base of retrievers that answer one query or a list of queries.";
    vx::reexport(m, "vexo_core.schema", {"Component", "main", "Chunk"});
    nb::object component = m.attr("Component");
    nb::object main_marker = m.attr("main");
    m.attr("LoggerManager") = vx::import_from("vexo_core.utils", "LoggerManager");
    nb::object typing = vx::import("typing");
    nb::object t = vx::getattr(typing, "TypeVar")("T");
    m.attr("T") = t;
    nb::object str_t = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    nb::object list_of_str = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type))[str_t];
    PyObject* query_type = PyNumber_Or(str_t.ptr(), list_of_str.ptr());
    if (!query_type) vx::throw_error_already_set();
    m.attr("QueryType") = nb::steal(query_type);
    Py_XSETREF(gather, vx::import_from("asyncio", "gather").release().ptr());

    vx::ClassBody body("vexo_retrieval.retriever.retriever", "BaseRetriever",
                       "Base of retrievers: one query gives T, a list of queries gives list[T].");
    body.def("__init__", {"self"}, init);
    nb::object retrieve_fn = body.function(
        "retrieve", {"self", vx::arg("query", nb::none()), vx::arg("query_filter", nb::none()), vx::kwargs("kwargs")},
        retrieve, "Retrieve for one query, or for each query of a list concurrently.");
    body.attr("retrieve", main_marker(retrieve_fn));
    nb::object single = body.function("_retrieve_single", {"self", vx::arg("query", nb::none()), vx::kwargs("kwargs")},
                                      retrieve_single, "Retrieve for one query. Subclasses implement it.");
    body.attr("_retrieve_single", vx::import_from("abc", "abstractmethod")(single));
    body.def("_retrieve_batch", {"self", "queries", vx::kwargs("kwargs")}, retrieve_batch,
             "Retrieve for each query together; results in query order.");
    nb::object generic = vx::getattr(typing, "Generic")[t];
    m.attr("BaseRetriever") = vx::make_class(body, nb::make_tuple(component, generic));
}
