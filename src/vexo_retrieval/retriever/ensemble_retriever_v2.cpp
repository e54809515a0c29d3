// Several retrievers fused into one ranking: every child is asked at once for a
// share of the wanted results, their lists are checked and fused, cut to top_k
// and thresholded. A failure while answering a query is logged and gives an
// empty result; cancellation and other non-Exception errors pass through.
#include <cmath>

#include "vexo_retrieval/retriever/search.hpp"

namespace {

using vexo_retrieval::retriever::scored_at_least;

namespace nb = nanobind;

PyObject* cls = nullptr;     // EnsembleRetriever
vx::Globals globals;

// obj[0], as the host subscripts.
nb::object first_item(nb::handle seq) {
    if (PyList_CheckExact(seq.ptr()) && PyList_GET_SIZE(seq.ptr()) > 0) return nb::borrow(PyList_GET_ITEM(seq.ptr(), 0));
    static PyObject* zero = PyLong_FromLong(0);  // kept for the process
    PyObject* r = PyObject_GetItem(seq.ptr(), zero);
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

// max(a, b) as the host computes it: b only when b > a.
nb::object host_max(nb::handle a, nb::handle b) { return nb::borrow(vx::compare(b, a, Py_GT) ? b : a); }

void log(nb::handle self, const char* level, nb::handle message) {
    vx::Call().arg(message).method(vx::getattr(self, "_logger"), level);
}

// ---------------------------------------------------------------------------
// Construction

nb::object init(vx::Args& a) {
    // a: self, retrievers, weights, fusion_fn, rank_constant, min_candidate
    nb::handle self = a[0], retrievers = a[1], min_candidate = a[5];
    vx::Call().super_method(cls, self, "__init__");
    vx::setattr(self, "retrievers", retrievers);
    if (!vx::truthy(retrievers) || vx::compare(nb::int_(vx::len(retrievers)), globals["MIN_RETRIEVERS"], Py_LT))
        vx::raise(vx::coded(vx::Coded::Value), "At least two retrievers are required. Provide two or more retrievers and retry.");
    nb::object count = nb::int_(vx::len(retrievers));
    vx::setattr(self, "weights", vx::Call().arg(a[2]).arg(count).method(self, "_validate_and_normalize_weights"));
    vx::setattr(self, "fusion_fn", vx::Call().arg(a[3])(globals["resolve_fusion_fn"]));
    // A bool is an int to the host, so True passes (as 1).
    if (!min_candidate.is_none() && (!PyLong_Check(min_candidate.ptr()) || vx::compare(min_candidate, nb::int_(0), Py_LE)))
        vx::raise(vx::coded(vx::Coded::Value),
                  "`min_candidate` must be a positive integer when provided. Pass an integer greater than zero and retry.");
    vx::setattr(self, "rank_constant", a[4]);
    nb::object floor = nb::int_(1);
    if (!min_candidate.is_none()) {
        PyObject* plain = PyNumber_Long(min_candidate.ptr());
        if (!plain) vx::throw_error_already_set();
        floor = nb::steal(plain);
    }
    vx::setattr(self, "min_candidate", floor);
    return nb::none();
}

nb::object validate_and_normalize_weights(vx::Args& a) {
    // a: self, weights, num_retrievers
    nb::handle self = a[0], weights = a[1], count = a[2];
    if (weights.is_none()) {
        PyObject* share = PyNumber_TrueDivide(nb::int_(1).ptr(), count.ptr());
        if (!share) vx::throw_error_already_set();
        nb::list one;
        one.append(nb::steal(share));
        // [share] * count, with the host's own checks of the count.
        PyObject* equal = PyNumber_Multiply(one.ptr(), count.ptr());
        if (!equal) vx::throw_error_already_set();
        return nb::steal(equal);
    }
    if (vx::compare(nb::int_(vx::len(weights)), count, Py_NE))
        vx::raise(vx::coded(vx::Coded::Value),
                  "The number of weights does not match the number of retrievers. Provide one weight per retriever and retry.");
    nb::object zero = nb::int_(0);
    vx::for_each(weights, [&](nb::handle w) {
        // A weight that cannot be compared with 0 raises the host's TypeError here.
        if (vx::compare(w, zero, Py_LE))
            vx::raise(vx::coded(vx::Coded::Value),
                      "All weights must be positive numbers. Replace non-positive weights and retry.");
    });
    // The host's sum (compensated for floats), so the test below sees its value.
    nb::object total = vx::call1(vx::builtin("sum"), weights);
    nb::object tol = nb::float_(1e-09);
    nb::object close =
        vx::Call().arg(total).arg(nb::float_(1.0)).kw("rel_tol", tol).kw("abs_tol", tol)(vx::getattr(globals["math"], "isclose"));
    if (vx::truthy(close)) return nb::borrow(weights);
    PyObject* shown = PyObject_Format(total.ptr(), nb::str(".6f").ptr());
    if (!shown) vx::throw_error_already_set();
    log(self, "warning",
        vx::message({"Weights sum to ", nb::steal(shown), " (not 1.0); normalizing to sum to 1.0."}));
    nb::list scaled;
    vx::for_each(weights, [&](nb::handle w) {
        PyObject* q = PyNumber_TrueDivide(w.ptr(), total.ptr());
        if (!q) vx::throw_error_already_set();
        scaled.append(nb::steal(q));
    });
    return scaled;
}

// ---------------------------------------------------------------------------
// Checks of the children's results

nb::object validate_retriever_outputs(vx::Args& a) {
    // a: self, retriever_results
    nb::handle self = a[0], results = a[1];
    if (!vx::truthy(results)) return nb::none();
    nb::object fuseable = globals["Fuseable"];
    nb::dict types;  // distinct item types, in first-seen order
    Py_ssize_t idx = 0;
    vx::for_each(results, [&](nb::handle result) {
        Py_ssize_t i = idx++;
        if (!vx::truthy(result)) return;
        nb::object item = first_item(result);
        int ok = PyObject_IsInstance(item.ptr(), fuseable.ptr());
        if (ok < 0) vx::throw_error_already_set();
        if (!ok)
            vx::raise(vx::coded(vx::Coded::Type),
                      vx::message({"Retriever ", nb::int_(i),
                                   " returned items that don't implement Fuseable protocol. Items must have 'id' (str) "
                                   "and 'score' (float | None) attributes. Return items with both attributes and retry."}));
        types[nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(item.ptr())))] = nb::none();
    });
    if (PyDict_GET_SIZE(types.ptr()) > 1) {
        nb::list names;
        for (auto entry : types) names.append(vx::getattr(entry.first, "__name__"));
        log(self, "warning",
            vx::message({"Retrievers returned different types: ", names,
                         ". Fusion will proceed but may produce unexpected results."}));
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Fusion

// How many results to ask of each child.
nb::object per_retriever_k(nb::handle self, nb::handle top_k) {
    nb::object floor = vx::getattr(self, "min_candidate");
    nb::object fusion_fn = vx::getattr(self, "fusion_fn");
    if (vx::compare(fusion_fn, globals["passthrough_fusion"], Py_EQ)) return host_max(floor, top_k);
    Py_ssize_t n = vx::len(vx::getattr(self, "retrievers"));
    constexpr long long kExact = 1LL << 53;  // below this, the host divides ints as doubles
    if (PyLong_CheckExact(top_k.ptr()) && n > 0 && n < kExact) {
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(top_k.ptr(), &overflow);
        if (!overflow && k > -kExact && k < kExact)
            return host_max(floor, nb::int_(static_cast<long long>(std::ceil(static_cast<double>(k) / static_cast<double>(n)))));
        PyErr_Clear();
    }
    PyObject* share = PyNumber_TrueDivide(top_k.ptr(), nb::int_(n).ptr());
    if (!share) vx::throw_error_already_set();
    nb::object rounded = vx::Call().arg(nb::steal(share))(vx::getattr(globals["math"], "ceil"));
    return host_max(floor, rounded);
}

// The keyword arguments every child gets.
nb::object child_kwargs(nb::handle kwargs, nb::handle per_k, nb::handle query_filter) {
    nb::dict out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (PyUnicode_Check(key) && (PyUnicode_CompareWithASCIIString(key, "top_k") == 0 ||
                                     PyUnicode_CompareWithASCIIString(key, "threshold") == 0 ||
                                     PyUnicode_CompareWithASCIIString(key, "query_filter") == 0))
            continue;
        if (PyDict_SetItem(out.ptr(), key, value) < 0) vx::throw_error_already_set();
    }
    out["top_k"] = per_k;
    if (!query_filter.is_none()) out["query_filter"] = query_filter;
    return out;
}

// asyncio.gather over one retrieve(query, **kwargs) per child, in child order;
// a child that cannot be asked closes the coroutines made for those before it.
nb::object gather_children(nb::handle self, nb::handle query, nb::handle kwargs) {
    vx::Gather children;
    vx::Call call;
    call.arg(query).extra(kwargs);
    vx::for_each(vx::getattr(self, "retrievers"), [&](nb::handle child) { children.add(call.method(child, "retrieve")); });
    return children.all();
}

nb::object fuse(nb::handle self, nb::handle results) {
    vx::Call().arg(results).method(self, "_validate_retriever_outputs");
    nb::object weights = vx::getattr(self, "weights");
    nb::object rank_constant = vx::getattr(self, "rank_constant");
    return vx::Call().arg(results).kw("weights", weights).kw("rank_constant", rank_constant)(vx::getattr(self, "fusion_fn"));
}

// Empty stays empty, a nested result stays whole, a fused list is cut to top_k.
nb::object cut(nb::handle fused, nb::handle top_k) {
    if (!vx::truthy(fused)) return nb::list();
    if (PyList_Check(first_item(fused).ptr())) return nb::borrow(fused);
    nb::object slice = nb::steal(PySlice_New(nullptr, top_k.ptr(), nullptr));
    if (!slice.is_valid()) vx::throw_error_already_set();
    PyObject* head = PyObject_GetItem(fused.ptr(), slice.ptr());
    if (!head) vx::throw_error_already_set();
    return nb::steal(head);
}

// The default result count stands in for a missing top_k and for an explicit None.
nb::object effective_top_k(nb::handle top_k) { return top_k.is_valid() && !top_k.is_none() ? nb::borrow(top_k) : globals["DEFAULT_TOP_K"]; }

vx::Coro rank_fusion(vx::Args a) {
    // a: self, query, top_k, query_filter, kwargs
    nb::handle self = a[0];
    vx::Local top_k = effective_top_k(a[2]);
    vx::Local per_k = per_retriever_k(self, top_k);
    vx::Local kwargs = child_kwargs(a[4], per_k, a[3]);
    nb::object results = co_await gather_children(self, a[1], kwargs);
    co_return cut(fuse(self, results), top_k);
}

// ---------------------------------------------------------------------------
// One query, guarded

nb::object apply_threshold(nb::handle result, nb::handle threshold) {
    if (!vx::truthy(result)) return nb::list();
    if (threshold.is_none()) return nb::borrow(result);
    if (!PyList_Check(first_item(result).ptr())) return scored_at_least(result, threshold);
    nb::list nested;
    vx::for_each(result, [&](nb::handle inner) { nested.append(scored_at_least(inner, threshold)); });
    return nested;
}

nb::object pop(nb::handle kwargs, const char* name_global) {
    PyObject* value = nullptr;
    if (PyDict_Pop(kwargs.ptr(), globals[name_global].ptr(), &value) < 0) vx::throw_error_already_set();
    return value ? nb::steal(value) : nb::none();
}

void log_failure(nb::handle self, nb::handle error) {
    log(self, "error", vx::message({"Error when performing ensemble retrieval: ", error}));
}

// The failure in flight, as a host exception; the C++ kinds map to Exception subclasses.
nb::object current_failure() {
    vx::set_python_error_from_current();
    return nb::steal(PyErr_GetRaisedException());
}

vx::Coro retrieve_single(vx::Args a) {
    // a: self, query, kwargs
    nb::handle self = a[0], kwargs = a[2];
    vx::Local top_k = effective_top_k(pop(kwargs, "PARAM_TOP_K"));
    vx::Local threshold = pop(kwargs, "PARAM_THRESHOLD");
    vx::Local query_filter = pop(kwargs, "PARAM_QUERY_FILTER");
    nb::object failure;
    try {
        nb::object result = co_await vx::Call()
                                .kw("query", a[1])
                                .kw("top_k", top_k)
                                .kw("query_filter", query_filter)
                                .extra(kwargs)
                                .method(self, "rank_fusion");
        co_return apply_threshold(result, threshold);
    } catch (nb::python_error& e) {
        // Only the Exception family is turned into an empty result: cancellation,
        // interruption and exit must reach the awaiting task.
        if (!e.matches(PyExc_Exception)) throw;
        failure = vx::exception_value(e);
    } catch (...) {
        failure = current_failure();
    }
    log_failure(self, failure);
    co_return nb::list();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.ensemble_retriever_v2", false) {
    m.attr("__doc__") = "The ensemble retriever: several retrievers fused into one ranking.";
    m.attr("asyncio") = vx::import("asyncio");
    m.attr("math") = vx::import("math");
    vx::reexport(m, "vexo_datastore.constants", {"DEFAULT_TOP_K"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter"});
    vx::reexport(m, "vexo_retrieval.constants", {"PARAM_QUERY_FILTER", "PARAM_THRESHOLD", "PARAM_TOP_K"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.retriever", {"BaseRetriever"});
    nb::object base = m.attr("BaseRetriever");
    vx::reexport(m, "vexo_retrieval.utils.fusion", {"FusionCallable", "passthrough_fusion", "resolve_fusion_fn"});
    vx::reexport(m, "vexo_retrieval.utils.rank_fusion", {"Fuseable", "FuseableT"});
    nb::object fuseable_t = m.attr("FuseableT");
    m.attr("MIN_RETRIEVERS") = 2;
    globals.bind(m);

    vx::ClassBody body("vexo_retrieval.retriever.ensemble_retriever_v2", "EnsembleRetriever",
                       "Fuses the ranked results of two or more retrievers into one ranking.");
    body.def("__init__",
             {"self", "retrievers", vx::arg("weights", nb::none()), vx::arg("fusion_fn", "rrf"),
              vx::arg("rank_constant", 60), vx::arg("min_candidate", nb::none())},
             init)
        .def("_retrieve_single", {"self", vx::arg("query", nb::none()), vx::kwargs("kwargs")}, retrieve_single,
             "Fuse the children's results for one query; a failure is logged and gives an empty list.")
        .def("rank_fusion",
             {"self", "query", vx::arg("top_k", globals["DEFAULT_TOP_K"]), vx::arg("query_filter", nb::none()),
              vx::kwargs("kwargs")},
             rank_fusion, "Ask every child at once, check and fuse their lists, and cut the fused list to top_k.")
        .def("_validate_and_normalize_weights", {"self", "weights", "num_retrievers"}, validate_and_normalize_weights,
             "Equal weights when none are given; otherwise checked, and scaled to sum to 1.0 when they do not.")
        .def("_validate_retriever_outputs", {"self", "retriever_results"}, validate_retriever_outputs,
             "Refuse a child whose first item is not fuseable; warn when the children's item types differ.");
    nb::object list_t = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    nb::object result = vx::make_class(body, nb::make_tuple(base[list_t[fuseable_t]]));
    Py_XSETREF(cls, result.inc_ref().ptr());
    m.attr("EnsembleRetriever") = result;
}
