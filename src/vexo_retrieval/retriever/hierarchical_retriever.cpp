// Coarse-to-fine retrieval through configured levels: each level sends the same
// query to its own retriever, optionally restricted to the items whose parent id
// was found by the level before it or by all earlier levels. Levels run one after
// another; one level's thresholded, sorted and cut results are returned.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vexo_retrieval/retriever/search.hpp"

namespace {

using vexo_retrieval::retriever::scored_at_least;

namespace nb = nanobind;

PyObject* cls = nullptr;  // HierarchicalRetriever
vx::Globals globals;

nb::object head(nb::handle seq, nb::handle limit) {
    nb::object slice = nb::steal(PySlice_New(nullptr, limit.ptr(), nullptr));
    if (!slice.is_valid()) vx::throw_error_already_set();
    return vx::getitem(seq, slice);
}

void log_info(nb::handle self, nb::handle message) {
    vx::Call().arg(message).method(vx::getattr(self, "_logger"), "info");
}

// results_by_level.get(name, [])
nb::object stored(nb::handle results_by_level, nb::handle name) {
    return vx::Call().arg(name).arg(nb::list()).method(results_by_level, "get");
}

// ---------------------------------------------------------------------------
// Configuration records

nb::object validate_constrain_by(vx::Args& a) {
    nb::handle value = a["value"];
    if (value.is_none()) return nb::none();
    nb::object mode = globals["ConstraintMode"];
    if (nb::isinstance(value, mode)) return nb::borrow(value);
    nb::object refusal;
    try {
        return vx::call1(mode, value);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refusal = vx::exception_value(e);
    }
    nb::list values;
    vx::for_each(mode, [&](nb::handle m) { values.append(vx::getattr(m, "value")); });
    vx::raise_from(vx::Coded::Value,
                   vx::message({"Invalid constrain_by value: ", value, ". Must be one of: ", values,
                                " or None. Use one of the listed values and retry."}),
                   refusal);
}

nb::object validate_config(vx::Args& a) {
    nb::handle self = a["self"];
    nb::list names;
    vx::for_each(vx::getattr(self, "levels"), [&](nb::handle level) { names.append(vx::getattr(level, "name")); });
    if (nb::len(names) != nb::set(names).size())
        vx::raise(vx::Coded::Value, vx::message({"Level names must be unique, got duplicates in: ", names,
                                                 ". Rename the duplicate levels and retry."}));
    nb::object output_level = vx::getattr(self, "output_level");
    if (!output_level.is_none() && !vx::contains(names, output_level))
        vx::raise(vx::Coded::Value, vx::message({"output_level '", output_level, "' not found in level names: ", names,
                                                 ". Use one of the listed level names and retry."}));
    return nb::borrow(self);
}

void define_records(nb::module_& m) {
    vx::ClassBody mode(m, "ConstraintMode", "How the levels before a level constrain it.");
    mode.attr("ALL", nb::str("all")).attr("PREVIOUS", nb::str("previous"));
    vx::define_class(m, mode, nb::make_tuple(vx::import_from("enum", "StrEnum")));

    vx::ModelBody level(m, "LevelConfig", "One level of a hierarchy.");
    level.config("arbitrary_types_allowed", true)
        .fields({
            {"name", "str"},
            {"retriever", "SkipValidation[BaseRetriever[list[Chunk]]]"},
            vx::field("top_k", "int").gt(0),
            {"filter_key", "str"},
            vx::field("constrain_by", "ConstraintMode | None", nb::none()),
            vx::field("score_threshold", "float | None", nb::none()),
        })
        .field_validator({"constrain_by"}, vx::Mode::Before, "validate_constrain_by",
                         {"cls", vx::arg("value").ann("ConstraintMode | str | None"), vx::returns("ConstraintMode | None")},
                         validate_constrain_by, "Turn a mode's value into its member; refuse anything else but None.");
    vx::define_model(m, level);

    vx::ModelBody config(m, "HierarchicalRetrieverConfig",
                         "The levels of a hierarchical retriever, in order, and what it returns.");
    config.config("arbitrary_types_allowed", true)
        .fields({
            vx::field("levels", "list[LevelConfig]").min_length(1).description("List of level configurations in order"),
            vx::field("output_level", "str | None", nb::none()).description("Name of the level to output results from"),
            vx::field("final_top_k", "int | None", nb::none())
                .gt(0)
                .description("Maximum number of final results to return"),
        })
        .model_validator(vx::Mode::After, "validate_config", {"self", vx::returns("HierarchicalRetrieverConfig")},
                         validate_config, "Refuse duplicate level names and an output level that names no level.");
    vx::define_model(m, config);
}

// ---------------------------------------------------------------------------
// The retriever

nb::object init(vx::Args& a) {
    // a: self, config
    nb::handle self = a[0], config = a[1];
    vx::Call().super_method(cls, self, "__init__");
    int ok = PyObject_IsInstance(config.ptr(), globals["HierarchicalRetrieverConfig"].ptr());
    if (ok < 0) vx::throw_error_already_set();
    if (!ok)
        vx::raise(vx::coded(vx::Coded::Type),
                  "The retriever config is invalid. Pass a valid hierarchical retriever config and retry.");
    if (PyObject_SetAttr(self.ptr(), vx::intern("config"), config.ptr()) < 0) vx::throw_error_already_set();
    return nb::none();
}

nb::object determine_constraint_ids(vx::Args& a) {
    // a: self, level, level_idx, results_by_level
    nb::handle self = a[0], level = a[1], level_idx = a[2], results_by_level = a[3];
    nb::object mode = vx::getattr(level, "constrain_by");
    if (mode.is_none() || vx::compare(level_idx, nb::int_(0), Py_EQ)) return nb::none();
    nb::object levels = vx::getattr(vx::getattr(self, "config"), "levels");
    nb::object constraint_mode = globals["ConstraintMode"];
    nb::list ids;
    if (vx::compare(mode, vx::getattr(constraint_mode, "PREVIOUS"), Py_EQ)) {
        PyObject* before = PyNumber_Subtract(level_idx.ptr(), nb::int_(1).ptr());
        if (!before) vx::throw_error_already_set();
        nb::object previous = vx::getitem(levels, nb::steal(before));
        vx::for_each(stored(results_by_level, vx::getattr(previous, "name")),
                     [&](nb::handle chunk) { ids.append(vx::getattr(chunk, "id")); });
        return ids;
    }
    if (vx::compare(mode, vx::getattr(constraint_mode, "ALL"), Py_EQ)) {
        nb::dict distinct;  // first-seen order
        vx::for_each(head(levels, level_idx), [&](nb::handle earlier) {
            vx::for_each(stored(results_by_level, vx::getattr(earlier, "name")), [&](nb::handle chunk) {
                if (PyDict_SetDefaultRef(distinct.ptr(), vx::getattr(chunk, "id").ptr(), Py_None, nullptr) < 0)
                    vx::throw_error_already_set();
            });
        });
        for (auto entry : distinct) ids.append(entry.first);
        return ids;
    }
    return nb::none();
}

nb::object build_level_filter(vx::Args& a) {
    // a: self, base_filter, level, constraint_ids
    nb::handle base_filter = a[1], level = a[2], constraint_ids = a[3];
    if (constraint_ids.is_none()) return nb::borrow(base_filter);
    nb::object constraint = vx::Call().arg(vx::getattr(level, "filter_key")).arg(constraint_ids)(globals["in_"]);
    if (base_filter.is_none()) return constraint;
    nb::list both;
    both.append(base_filter);
    both.append(constraint);
    nb::object condition = vx::getattr(globals["FilterCondition"], "AND");
    return vx::Call().kw("filters", both).kw("condition", condition)(globals["QueryFilter"]);
}

// Sort key of one chunk as a double, when the host's comparison of the keys
// would agree with the doubles': None and exact floats (not NaN), exact small ints.
bool negated_score(PyObject* score, double& out) {
    if (score == Py_None) {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (PyFloat_CheckExact(score)) {
        double v = PyFloat_AS_DOUBLE(score);
        if (std::isnan(v)) return false;
        out = -v;
        return true;
    }
    if (PyLong_CheckExact(score)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(score, &overflow);
        constexpr long long kExact = 1LL << 53;
        if (overflow || (v == -1 && PyErr_Occurred()) || v <= -kExact || v >= kExact) {
            PyErr_Clear();
            return false;
        }
        out = -static_cast<double>(v);
        return true;
    }
    return false;
}

nb::object stable_sort_and_limit(vx::Args& a) {
    // a: self, chunks, limit
    nb::handle chunks = a[1], limit = a[2];
    PyObject* score_name = vx::intern("score");
    PyObject* id_name = vx::intern("id");
    struct Key {
        double score;
        PyObject* id;  // borrowed from `ids`
        std::size_t index;
    };
    nb::list items, scores, ids;
    std::vector<Key> fast;
    bool exact = true;
    vx::for_each(chunks, [&](nb::handle chunk) {
        PyObject* s = PyObject_GetAttr(chunk.ptr(), score_name);
        if (!s) vx::throw_error_already_set();
        nb::object score = nb::steal(s);
        double d = 0.0;
        bool simple = negated_score(s, d);
        if (!simple) {
            // Negated where the host's key would negate it, so its errors come in order.
            PyObject* n = PyNumber_Negative(s);
            if (!n) vx::throw_error_already_set();
            score = nb::steal(n);
        }
        PyObject* i = PyObject_GetAttr(chunk.ptr(), id_name);
        if (!i) vx::throw_error_already_set();
        nb::object id = nb::steal(i);
        exact = exact && simple && PyUnicode_CheckExact(i);
        fast.push_back({d, i, fast.size()});
        items.append(chunk);
        scores.append(simple ? nb::object(nb::float_(d)) : score);
        ids.append(id);
    });
    nb::list ordered;
    if (exact) {
        std::stable_sort(fast.begin(), fast.end(), [](const Key& x, const Key& y) {
            if (x.score != y.score) return x.score < y.score;
            return PyUnicode_Compare(x.id, y.id) < 0;  // exact strs: code-point order, cannot fail
        });
        for (const Key& k : fast) ordered.append(nb::borrow(PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(k.index))));
    } else {
        // The host's own comparison of (negated score, id) keys, for keys doubles cannot stand for.
        nb::list keys;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            keys.append(nb::make_tuple(nb::borrow(PyList_GET_ITEM(scores.ptr(), i)), nb::borrow(PyList_GET_ITEM(ids.ptr(), i))));
        nb::object order = vx::Call()
                               .arg(vx::call1(vx::builtin("range"), nb::int_(vx::len(items))))
                               .kw("key", vx::getattr(keys, "__getitem__"))(vx::builtin("sorted"));
        vx::for_each(order, [&](nb::handle i) { ordered.append(vx::getitem(items, i)); });
    }
    return head(ordered, limit);
}

// The keyword arguments of one level's retriever.
nb::object level_kwargs(nb::handle kwargs, nb::handle level, nb::handle level_filter) {
    nb::object top_k_key = globals["PARAM_TOP_K"], threshold_key = globals["PARAM_THRESHOLD"],
               filter_key = globals["PARAM_QUERY_FILTER"];
    nb::dict out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (vx::compare(key, top_k_key, Py_EQ) || vx::compare(key, threshold_key, Py_EQ) || vx::compare(key, filter_key, Py_EQ)) continue;
        if (PyDict_SetItem(out.ptr(), key, value) < 0) vx::throw_error_already_set();
    }
    out[top_k_key] = vx::getattr(level, "top_k");
    if (!level_filter.is_none()) out[filter_key] = level_filter;
    return out;
}

nb::object finish_level(nb::handle self, nb::handle level, nb::handle constraint_ids, nb::handle chunks) {
    nb::object before = nb::int_(vx::len(chunks));
    nb::object threshold = vx::getattr(level, "score_threshold");
    nb::object kept = threshold.is_none() ? nb::borrow(chunks) : scored_at_least(chunks, threshold);
    nb::object result = vx::Call().arg(kept).arg(vx::getattr(level, "top_k")).method(self, "_stable_sort_and_limit");
    nb::object after = nb::int_(vx::len(result));
    bool constrained = !constraint_ids.is_none();
    nb::object ids = vx::truthy(constraint_ids) ? nb::object(vx::message({nb::int_(vx::len(constraint_ids)), " IDs"}))
                                            : nb::object(nb::str("N/A"));
    nb::object counts = threshold.is_none()
                            ? nb::object(vx::message({"count=", after}))
                            : nb::object(vx::message({"before_threshold=", before, ", after_threshold=", after}));
    log_info(self, vx::message({"[Level '", vx::getattr(level, "name"), "'] ",
                                constrained ? "constrained" : "unconstrained", ", constraint_ids=", ids, ", ", counts}));
    return result;
}

vx::Coro retrieve_level(vx::Args a) {
    // a: self, level, query, level_filter, constraint_ids, kwargs
    nb::handle self = a[0], level = a[1];
    vx::Local kwargs = level_kwargs(a[5], level, a[3]);
    vx::Local retriever = vx::getattr(level, "retriever");
    nb::object chunks = co_await vx::Call().arg(a[2]).extra(kwargs).method(retriever, "retrieve");
    co_return finish_level(self, level, a[4], chunks);
}

void log_level(nb::handle self, nb::handle level, const char* what) {
    log_info(self, vx::message({"[Level '", vx::getattr(level, "name"), "'] ", what}));
}

nb::object pop_filter(nb::handle kwargs) {
    PyObject* value = nullptr;
    if (PyDict_Pop(kwargs.ptr(), globals["PARAM_QUERY_FILTER"].ptr(), &value) < 0) vx::throw_error_already_set();
    return value ? nb::steal(value) : nb::none();
}

// Whether the loop stops here: a constrained level with nothing to constrain to.
bool short_circuit(nb::handle self, nb::handle level, nb::handle constraint_ids) {
    if (constraint_ids.is_none() || vx::truthy(constraint_ids)) return false;
    log_level(self, level, "Short-circuit: no constraint IDs available from prior levels");
    return true;
}

// The output level's stored list, cut to final_top_k when one is set.
nb::object output(nb::handle self, nb::handle results_by_level) {
    nb::object config = vx::getattr(self, "config");
    nb::object name = vx::getattr(config, "output_level");
    if (!vx::truthy(name)) name = vx::getattr(vx::getitem(vx::getattr(config, "levels"), nb::int_(-1)), "name");
    nb::object candidates = stored(results_by_level, name);
    nb::object final_top_k = vx::getattr(config, "final_top_k");
    if (final_top_k.is_none()) return candidates;
    return vx::Call().arg(candidates).arg(final_top_k).method(self, "_stable_sort_and_limit");
}

vx::Coro retrieve_single(vx::Args a) {
    // a: self, query, kwargs
    nb::handle self = a[0], query = a[1], kwargs = a[2];
    if (query.is_none())
        vx::raise(vx::coded(vx::Coded::Value), "The query is missing. Pass a non-empty query string and retry.");
    vx::Local base_filter = pop_filter(kwargs);
    vx::Local results_by_level = nb::dict();
    PyObject* it = PyObject_GetIter(vx::getattr(vx::getattr(self, "config"), "levels").ptr());
    if (!it) vx::throw_error_already_set();
    vx::Local levels = nb::steal(it);
    for (long idx = 0;; ++idx) {
        PyObject* next = PyIter_Next(levels.ptr());
        if (!next) {
            if (PyErr_Occurred()) vx::throw_error_already_set();
            break;
        }
        vx::Local level = nb::steal(next);
        vx::Local index = nb::int_(idx);
        vx::Local constraint_ids =
            vx::Call().arg(level).arg(index).arg(results_by_level).method(self, "_determine_constraint_ids");
        if (short_circuit(self, level, constraint_ids)) co_return nb::list();
        vx::Local level_filter =
            vx::Call().arg(base_filter).arg(level).arg(constraint_ids).method(self, "_build_level_filter");
        nb::object found = co_await vx::Call()
                               .kw("level", level)
                               .kw("query", query)
                               .kw("level_filter", level_filter)
                               .kw("constraint_ids", constraint_ids)
                               .extra(kwargs)
                               .method(self, "_retrieve_level");
        if (PyObject_SetItem(results_by_level.ptr(), vx::getattr(level, "name").ptr(), found.ptr()) < 0)
            vx::throw_error_already_set();
        if (!vx::truthy(found)) log_level(self, level, "No results after retrieval and filtering");
    }
    co_return output(self, results_by_level);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.hierarchical_retriever", false) {
    m.attr("__doc__") = "Coarse-to-fine retrieval through configured levels.";
    vx::reexport(m, "pydantic", {"BaseModel", "ConfigDict", "Field", "SkipValidation", "field_validator", "model_validator"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    nb::object chunk = m.attr("Chunk");
    vx::reexport(m, "vexo_datastore.core.filters", {"in_"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "FilterCondition", "QueryFilter"});
    vx::reexport(m, "vexo_retrieval.constants", {"PARAM_QUERY_FILTER", "PARAM_THRESHOLD", "PARAM_TOP_K"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.retriever", {"BaseRetriever"});
    nb::object base = m.attr("BaseRetriever");
    nb::object list_of_chunk = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type))[chunk];
    nb::object chunk_retriever = base[list_of_chunk];
    globals.bind(m);
    define_records(m);

    vx::ClassBody body("vexo_retrieval.retriever.hierarchical_retriever", "HierarchicalRetriever",
                       "Retrieves level after level, each level restricted to what earlier levels found.");
    body.def("__init__", {"self", "config"}, init)
        .def("_retrieve_single", {"self", vx::arg("query", nb::none()), vx::kwargs("kwargs")}, retrieve_single,
             "Run the levels in order and return the output level's results.")
        .def("_determine_constraint_ids", {"self", "level", "level_idx", "results_by_level"}, determine_constraint_ids,
             "The ids that constrain a level, or None when it is unconstrained.")
        .def("_build_level_filter", {"self", "base_filter", "level", "constraint_ids"}, build_level_filter,
             "The caller's filter combined with the level's constraint on its filter key.")
        .def("_retrieve_level",
             {"self", "level", "query", "level_filter", "constraint_ids", vx::kwargs("kwargs")}, retrieve_level,
             "Query one level's retriever, then threshold, sort and cut its results.")
        .def("_stable_sort_and_limit", {"self", "chunks", "limit"}, stable_sort_and_limit,
             "Best score first, missing scores last, ties by ascending id; the first `limit` chunks.");
    nb::object result = vx::make_class(body, nb::make_tuple(chunk_retriever));
    Py_XSETREF(cls, result.inc_ref().ptr());
    m.attr("HierarchicalRetriever") = result;
}
