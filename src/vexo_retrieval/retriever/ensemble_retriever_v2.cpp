// Several retrievers fused into one ranking: every child is asked at once for a
// share of the wanted results, their lists are checked and fused, cut to top_k
// and thresholded. A failure while answering a query is logged and gives an
// empty result; cancellation and other non-Exception errors pass through.
#include <cmath>
#include <optional>

#include "vexo_retrieval/retriever/search.hpp"
#include "vexo_retrieval/retriever/weights.hpp"

namespace {

using namespace vexo_retrieval::retriever;

namespace nb = nanobind;

vx::Kept cls;  // EnsembleRetriever
vx::Globals globals;

// obj[0], as the host subscripts.
nb::object first_item(nb::handle seq) {
    if (PyList_CheckExact(seq.ptr()) && PyList_GET_SIZE(seq.ptr()) > 0)
        return nb::borrow(PyList_GET_ITEM(seq.ptr(), 0));
    return vx::getitem(seq, nb::int_(0));
}

// max(a, b) as the host computes it: b only when b > a.
nb::object host_max(nb::handle a, nb::handle b) { return nb::borrow(vx::compare(b, a, Py_GT) ? b : a); }

// ---------------------------------------------------------------------------
// Construction

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], retrievers = a["retrievers"], min_candidate = a["min_candidate"];
    vx::Call().super_method(cls, self, "__init__");
    vx::setattr(self, "retrievers", retrievers);
    if (!vx::truthy(retrievers) || vx::compare(nb::int_(vx::len(retrievers)), globals["MIN_RETRIEVERS"], Py_LT))
        vx::raise(vx::Coded::Value, vx::message(texts::kTooFewRetrievers));
    nb::object count = nb::int_(vx::len(retrievers));
    vx::setattr(self, "weights",
                vx::Call().arg(a["weights"]).arg(count).method(self, "_validate_and_normalize_weights"));
    vx::setattr(self, "fusion_fn", vx::call1(globals["resolve_fusion_fn"], a["fusion_fn"]));
    if (!min_candidate.is_none()) vx::require_positive_int(min_candidate, texts::kBadMinCandidate, vx::Bools::AsInts);
    vx::setattr(self, "rank_constant", a["rank_constant"]);
    vx::setattr(self, "min_candidate", min_candidate.is_none() ? nb::int_(1) : nb::int_(min_candidate));
    return nb::none();
}

nb::object validate_and_normalize_weights(vx::Args& a) {
    nb::handle self = a["self"], weights = a["weights"], count = a["num_retrievers"];
    if (weights.is_none()) {
        // [1 / count] * count, with the host's own checks of the count.
        nb::list one = vx::new_list();
        one.append(nb::int_(1) / count);
        return one * count;
    }
    if (vx::compare(nb::int_(vx::len(weights)), count, Py_NE))
        vx::raise(vx::Coded::Value, vx::message(texts::kWeightCountMismatch));
    std::vector<nb::object> floats = positive_finite_floats(weights, texts::kNonPositiveWeight);
    std::optional<nb::list> scaled = scaled_to_sum_one(std::move(floats), [&](nb::handle message) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, message);
    });
    return scaled ? *scaled : nb::borrow(weights);
}

// ---------------------------------------------------------------------------
// Checks of the children's results

nb::object validate_retriever_outputs(vx::Args& a) {
    nb::handle self = a["self"], results = a["retriever_results"];
    if (!vx::truthy(results)) return nb::none();
    nb::object fuseable = globals["Fuseable"];
    nb::dict types = vx::new_dict();  // distinct item types, in first-seen order
    Py_ssize_t idx = 0;
    vx::for_each(results, [&](nb::handle result) {
        Py_ssize_t i = idx++;
        if (!vx::truthy(result)) return;
        nb::object item = first_item(result);
        if (!vx::isinstance(item, fuseable)) vx::raise(vx::Coded::Type, vx::message(texts::kNotFuseable, nb::int_(i)));
        types[item.type()] = nb::none();
    });
    if (types.size() > 1) {
        nb::list names = vx::new_list();
        for (auto entry : types) names.append(vx::getattr(entry.first, "__name__"));
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(texts::kMixedItemTypes, names));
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
    std::optional<long long> k = vx::small_int(top_k);
    if (k && n > 0 && n < kExact && *k > -kExact && *k < kExact)
        return host_max(floor,
                        nb::int_(static_cast<long long>(std::ceil(static_cast<double>(*k) / static_cast<double>(n)))));
    nb::object rounded = vx::call1(vx::getattr(globals["math"], "ceil"), top_k / nb::int_(n));
    return host_max(floor, rounded);
}

// asyncio.gather over one retrieve(query, **kwargs) per child, in child order;
// a child that cannot be asked closes the coroutines made for those before it.
nb::object gather_children(nb::handle self, nb::handle query, nb::handle kwargs) {
    vx::Gather children;
    vx::Call call;
    call.arg(query).extra(kwargs);
    vx::for_each(vx::getattr(self, "retrievers"),
                 [&](nb::handle child) { children.add(call.method(child, "retrieve")); });
    return children.all();
}

nb::object fuse(nb::handle self, nb::handle results) {
    vx::Call().arg(results).method(self, "_validate_retriever_outputs");
    nb::object weights = vx::getattr(self, "weights");
    nb::object rank_constant = vx::getattr(self, "rank_constant");
    return vx::Call()
        .arg(results)
        .kw("weights", weights)
        .kw("rank_constant", rank_constant)(vx::getattr(self, "fusion_fn"));
}

// Empty stays empty, a nested result stays whole, a fused list is cut to top_k.
nb::object cut(nb::handle fused, nb::handle top_k) {
    if (!vx::truthy(fused)) return vx::new_list();
    if (PyList_Check(first_item(fused).ptr())) return nb::borrow(fused);
    return vx::slice(fused, nb::none(), top_k);
}

// The default result count stands in for a missing top_k and for an explicit None.
nb::object effective_top_k(nb::handle top_k) {
    return top_k.is_valid() && !top_k.is_none() ? nb::borrow(top_k) : globals["DEFAULT_TOP_K"];
}

vx::Coro rank_fusion(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local top_k = effective_top_k(a["top_k"]);
    vx::Local kwargs = child_kwargs(a["kwargs"], per_retriever_k(self, top_k), a["query_filter"]);
    nb::object results = co_await gather_children(self, a["query"], kwargs);
    co_return cut(fuse(self, results), top_k);
}

// ---------------------------------------------------------------------------
// One query, guarded

nb::object apply_threshold(nb::handle result, nb::handle threshold) {
    if (!vx::truthy(result)) return vx::new_list();
    if (threshold.is_none()) return nb::borrow(result);
    if (!PyList_Check(first_item(result).ptr())) return scored_at_least(result, threshold);
    nb::list nested = vx::new_list();
    vx::for_each(result, [&](nb::handle inner) { nested.append(scored_at_least(inner, threshold)); });
    return nested;
}

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"], kwargs = a["kwargs"];
    vx::Local top_k = effective_top_k(vx::pop(kwargs, globals["PARAM_TOP_K"]));
    vx::Local threshold = vx::pop(kwargs, globals["PARAM_THRESHOLD"]);
    vx::Local query_filter = vx::pop(kwargs, globals["PARAM_QUERY_FILTER"]);
    auto fused = [&]() -> vx::Coro {
        nb::object result = co_await vx::Call()
                                .kw("query", a["query"])
                                .kw("top_k", top_k)
                                .kw("query_filter", query_filter)
                                .extra(kwargs)
                                .method(self, "rank_fusion");
        co_return apply_threshold(result, threshold);
    };
    // Only the Exception family (C++ errors map into it) becomes an empty
    // result: cancellation, interruption and exit reach the awaiting task.
    vx::Outcome fused_result = co_await vx::attempt(fused());
    co_return vx::recover(fused_result, [&](nb::handle failure) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Error, vx::message(texts::kEnsembleFailed, failure));
        return vx::new_list();
    });
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.ensemble_retriever_v2") {
    m.attr("__doc__") = "The ensemble retriever: several retrievers fused into one ranking.";
    m.attr("asyncio") = vx::import("asyncio");
    m.attr("math") = vx::import("math");
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_datastore.constants", {"DEFAULT_TOP_K"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter"});
    vx::reexport(m, "vexo_retrieval.constants", {"PARAM_QUERY_FILTER", "PARAM_THRESHOLD", "PARAM_TOP_K"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.retriever", {"BaseRetriever"});
    vx::reexport(m, "vexo_retrieval.utils.fusion", {"FusionCallable", "passthrough_fusion", "resolve_fusion_fn"});
    vx::reexport(m, "vexo_retrieval.utils.rank_fusion", {"Fuseable", "FuseableT"});
    m.attr("MIN_RETRIEVERS") = 2;
    globals.bind(m);

    vx::ClassBody body(
        m, "EnsembleRetriever",
        "Fuses the ranked results of two or more retrievers into one ranking.\n\n"
        "`retrieve` is the base's, with this class's meaning: `top_k` is the length of the fused list (missing or "
        "None: DEFAULT_TOP_K), `query_filter` and every other keyword reach each child, and `threshold` is compared "
        "with the scores the fusion left, after the cut to top_k. With \"rrf\" those are fused scores, each item's "
        "sum over the children of weight / (rank + rank_constant): with the weights summing to 1, at most "
        "1 / (1 + rank_constant), about 0.016 for the default 60, so a threshold on a child's scale (0.5, 0.99) "
        "keeps nothing. \"concat\" and \"passthrough\" leave the children's own scores.\n\n"
        "A failure while answering a query (a child's error, a child whose items are not fuseable, the fusion's "
        "error) is logged as an error and gives [] for that query: `retrieve` raises nothing of it. `rank_fusion` "
        "is the same retrieval without the threshold and without that guard.");
    body.annotate("retrievers", "list[BaseRetriever[list[FuseableT]]]")
        .annotate("weights", "list[float]")
        .annotate("fusion_fn", "FusionCallable[FuseableT]")
        .annotate("rank_constant", "int")
        .annotate("min_candidate", "int");
    body.def("__init__",
             {"self",
              vx::arg("retrievers")
                  .ann("list[BaseRetriever[list[FuseableT]]]")
                  .doc("The children, at least MIN_RETRIEVERS (two), held as the caller's list itself. Each is asked "
                       "through its retrieve(query, **kwargs) for a ranked list of fuseable items (an `id` and a "
                       "`score`); their order sets each one's weight, its index in messages and its place in a "
                       "pass-through result. Fewer than two, None included, raises RetrievalValueError."),
              vx::arg("weights", nb::none())
                  .ann("list[float] | None")
                  .doc("One weight per child, in their order, handed to the fusion. Defaults to None: equal shares. A "
                       "count other than the children's, a weight of 0 or less, or a NaN or infinite one (each also "
                       "as read by float()) raises RetrievalValueError; weights whose sum, each read as a float, is "
                       "not 1.0 (within 1e-09) "
                       "are scaled to sum to 1.0, as a new list of floats, with a warning; otherwise the caller's "
                       "list itself is held."),
              vx::arg("fusion_fn", "rrf")
                  .ann("str | FusionCallable[FuseableT]")
                  .doc("The fusion strategy: a registered name (\"rrf\", weighted reciprocal rank fusion, which "
                       "writes the fused score into each item; \"concat\"; \"passthrough\", the children's lists side "
                       "by side) or a callable taking the list of ranked lists and the keywords `weights` and "
                       "`rank_constant`. Defaults to \"rrf\". An unknown name raises the registry's error."),
              vx::arg("rank_constant", 60)
                  .ann("int")
                  .doc("Handed to the fusion with every query; \"rrf\" adds it to each rank before taking the "
                       "reciprocal. Defaults to 60; not checked."),
              vx::arg("min_candidate", nb::none())
                  .ann("int | None")
                  .doc("The fewest results asked of each child per query. Defaults to None: 1. Anything but a positive "
                       "int raises RetrievalValueError (a bool counts as an int, True as 1)."),
              vx::returns("None")},
             init,
             "Fuse `retrievers`; the count, the weights, the strategy and min_candidate are checked in that "
             "order.")
        .def("_retrieve_single",
             {"self", vx::arg("query", nb::none()).ann("str | None").doc("One query, handed to every child."),
              vx::kwargs("kwargs").ann("Any").doc(
                  "`top_k`, the length of the fused list (missing or None: DEFAULT_TOP_K); `threshold`, the "
                  "lowest score kept, inclusive, compared with the scores the fusion left (fused scores with "
                  "\"rrf\") after the cut, a pass-through result filtered list by list; `query_filter`, handed "
                  "to the children. The rest reach every child unchanged."),
              vx::returns("list[FuseableT] | list[list[FuseableT]]")},
             retrieve_single, "Fuse the children's results for one query; a failure is logged and gives an empty list.")
        .def("rank_fusion",
             {"self", vx::arg("query").ann("str | None").doc("The query, handed to every child by position."),
              vx::arg("top_k", m.attr("DEFAULT_TOP_K"))
                  .ann("int")
                  .doc("The length of the fused list. Each child is asked for max(min_candidate, ceil(top_k / number "
                       "of children)), or for max(min_candidate, top_k) with the pass-through strategy. Defaults to "
                       "DEFAULT_TOP_K, the data store library's default count; None counts as it."),
              query_filter_param(
                  "Handed to every child as `query_filter`, the same object to each. Defaults to None: the "
                  "children get no such keyword."),
              vx::kwargs("kwargs").ann("Any").doc(
                  "Handed unchanged to every child's retrieve; a `threshold` among them reaches no child."),
              vx::returns("list[FuseableT] | list[list[FuseableT]]")
                  .doc("The fused list cut to top_k, best first; a list of lists (the pass-through strategy's) "
                       "whole and uncut; an empty list when the fusion gives nothing.")},
             rank_fusion,
             "Ask every child at once, check and fuse their lists, and cut the fused list to top_k.\n\n"
             "Nothing is caught here: a child's failure and a child whose first item is not fuseable "
             "(RetrievalTypeError) reach the caller; later items are read by the fusion alone, where one "
             "without an `id` raises AttributeError.")
        .def("_validate_and_normalize_weights",
             {"self", vx::arg("weights").ann("list[float] | None"), vx::arg("num_retrievers").ann("int"),
              vx::returns("list[float]")},
             validate_and_normalize_weights,
             "Equal weights when none are given; otherwise checked, and scaled to sum to 1.0 when they do not.")
        .def("_validate_retriever_outputs",
             {"self", vx::arg("retriever_results").ann("list[list[FuseableT]]"), vx::returns("None")},
             validate_retriever_outputs,
             "Refuse a child whose first item is not fuseable; warn when the children's item types differ.");
    cls = vx::define_class(m, body, nb::make_tuple(over_list_of(m.attr("BaseRetriever"), m.attr("FuseableT"))));
}
