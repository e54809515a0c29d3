// Coarse-to-fine retrieval through configured levels: each level sends the same
// query to its own retriever, optionally restricted to the items whose parent id
// was found by the level before it or by all earlier levels. Levels run one after
// another; one level's thresholded, sorted and cut results are returned.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;

namespace nb = nanobind;

vx::Kept cls;  // HierarchicalRetriever
vx::Globals globals;

// results_by_level.get(name, [])
nb::object stored(nb::handle results_by_level, nb::handle name) {
    return vx::Call().arg(name).arg(vx::new_list()).method(results_by_level, "get");
}

// ---------------------------------------------------------------------------
// Configuration records

nb::object validate_constrain_by(vx::Args& a) {
    nb::handle value = a["value"];
    if (value.is_none()) return nb::none();
    nb::object mode = globals["ConstraintMode"];
    if (vx::isinstance(value, mode)) return nb::borrow(value);
    vx::Outcome converted = vx::attempt([&] { return vx::call1(mode, value); });
    if (!converted.matches(PyExc_ValueError)) return converted.value();
    nb::list values = vx::new_list();
    vx::for_each(mode, [&](nb::handle m) { values.append(vx::getattr(m, "value")); });
    vx::raise_from(vx::Coded::Value, vx::message(texts::kInvalidConstrainBy, value, values), converted.error());
}

nb::object validate_config(vx::Args& a) {
    nb::handle self = a["self"];
    nb::list names = vx::new_list();
    vx::for_each(vx::getattr(self, "levels"), [&](nb::handle level) { names.append(vx::getattr(level, "name")); });
    if (nb::len(names) != nb::set(names).size())
        vx::raise(vx::Coded::Value, vx::message(texts::kDuplicateLevelNames, names));
    nb::object output_level = vx::getattr(self, "output_level");
    if (!output_level.is_none() && !vx::contains(names, output_level))
        vx::raise(vx::Coded::Value, vx::message(texts::kUnknownOutputLevel, output_level, names));
    return nb::borrow(self);
}

void define_records(nb::module_& m) {
    vx::ClassBody mode(m, "ConstraintMode", "How the levels before a level constrain it.");
    mode.attr("ALL", nb::str("all")).attr("PREVIOUS", nb::str("previous"));
    vx::define_class(m, mode, nb::make_tuple(vx::import_from("enum", "StrEnum")));

    vx::ModelBody level(m, "LevelConfig", "One level of a hierarchy.");
    level.config("arbitrary_types_allowed", true)
        .fields({
            vx::field("name", "str")
                .description("The level's name, under which its results are kept and which output_level names; unique "
                             "within a configuration."),
            vx::field("retriever", "SkipValidation[BaseRetriever[list[Chunk]]]")
                .description("The retriever this level queries, held as given and never validated."),
            vx::field("top_k", "int")
                .gt(0)
                .description(
                    "How many results the level asks its retriever for and keeps after sorting; greater than 0."),
            vx::field("filter_key", "str")
                .description("The field of this level's items that holds their parent's id in an earlier level: a "
                             "constrained level filters on it. Required for every level, used only when constrained."),
            vx::field("constrain_by", "ConstraintMode | None", nb::none())
                .description("Which earlier levels' ids constrain this level: \"previous\" (the level just before) or "
                             "\"all\" (every earlier level), as a ConstraintMode or its value. Defaults to None: "
                             "unconstrained, as the first level always is."),
            vx::field("score_threshold", "float | None", nb::none())
                .description(
                    "The lowest score the level keeps, inclusive; a chunk without a score is dropped. Defaults to "
                    "None: no threshold."),
        })
        .field_validator(
            {"constrain_by"}, vx::Mode::Before, "validate_constrain_by",
            {"cls", vx::arg("value").ann("ConstraintMode | str | None"), vx::returns("ConstraintMode | None")},
            validate_constrain_by, "Turn a mode's value into its member; refuse anything else but None.");
    vx::define_model(m, level);

    vx::ModelBody config(m, "HierarchicalRetrieverConfig",
                         "The levels of a hierarchical retriever, in order, and what it returns.\n\n"
                         "Level names must be unique, and output_level, when given, must name a level; otherwise "
                         "validate_config raises RetrievalValueError, which the constructor reports as pydantic's "
                         "ValidationError (a ValueError) carrying its message. Without output_level the last "
                         "level's results are returned; without final_top_k they stay as that level cut them.");
    config.config("arbitrary_types_allowed", true)
        .fields({
            vx::field("levels", "list[LevelConfig]").min_length(1).description("List of level configurations in order"),
            vx::field("output_level", "str | None", nb::none()).description("Name of the level to output results from"),
            vx::field("final_top_k", "int | None", nb::none())
                .gt(0)
                .description("Maximum number of final results to return"),
        })
        .model_validator(vx::Mode::After, "validate_config", {"self", vx::returns("Self")}, validate_config,
                         "Refuse duplicate level names and an output level that names no level.");
    vx::define_model(m, config);
}

// ---------------------------------------------------------------------------
// The retriever

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], config = a["config"];
    vx::Call().super_method(cls, self, "__init__");
    if (!vx::isinstance(config, globals["HierarchicalRetrieverConfig"]))
        vx::raise(vx::Coded::Type, vx::message(texts::kInvalidConfig));
    vx::setattr(self, "config", config);
    return nb::none();
}

nb::object determine_constraint_ids(vx::Args& a) {
    nb::handle self = a["self"], level = a["level"], level_idx = a["level_idx"],
               results_by_level = a["results_by_level"];
    nb::object mode = vx::getattr(level, "constrain_by");
    if (mode.is_none() || vx::compare(level_idx, nb::int_(0), Py_EQ)) return nb::none();
    nb::object levels = vx::getattr(vx::getattr(self, "config"), "levels");
    nb::object constraint_mode = globals["ConstraintMode"];
    nb::list ids = vx::new_list();
    if (vx::compare(mode, vx::getattr(constraint_mode, "PREVIOUS"), Py_EQ)) {
        nb::object previous = vx::getitem(levels, level_idx - nb::int_(1));
        vx::for_each(stored(results_by_level, vx::getattr(previous, "name")),
                     [&](nb::handle chunk) { ids.append(vx::getattr(chunk, "id")); });
        return ids;
    }
    if (vx::compare(mode, vx::getattr(constraint_mode, "ALL"), Py_EQ)) {
        nb::dict distinct = vx::new_dict();  // first-seen order
        vx::for_each(vx::slice(levels, nb::none(), level_idx), [&](nb::handle earlier) {
            vx::for_each(stored(results_by_level, vx::getattr(earlier, "name")), [&](nb::handle chunk) {
                nb::object id = vx::getattr(chunk, "id");
                if (!distinct.contains(id)) distinct[id] = nb::none();
            });
        });
        for (auto entry : distinct) ids.append(entry.first);
        return ids;
    }
    return nb::none();
}

nb::object build_level_filter(vx::Args& a) {
    nb::handle base_filter = a["base_filter"], level = a["level"], constraint_ids = a["constraint_ids"];
    if (constraint_ids.is_none()) return nb::borrow(base_filter);
    nb::object constraint = vx::Call().arg(vx::getattr(level, "filter_key")).arg(constraint_ids)(globals["in_"]);
    if (base_filter.is_none()) return constraint;
    nb::list both = vx::new_list();
    both.append(base_filter);
    both.append(constraint);
    nb::object condition = vx::getattr(globals["FilterCondition"], "AND");
    return vx::Call().kw("filters", both).kw("condition", condition)(globals["QueryFilter"]);
}

// Sort key of one chunk as a double, when the host's comparison of the keys
// would agree with the doubles': None and exact floats (not NaN), exact small ints.
bool negated_score(nb::handle score, double& out) {
    if (score.is_none()) {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (PyFloat_CheckExact(score.ptr())) {
        double v = PyFloat_AS_DOUBLE(score.ptr());
        if (std::isnan(v)) return false;
        out = -v;
        return true;
    }
    constexpr long long kExact = 1LL << 53;
    std::optional<long long> v = vx::small_int(score);
    if (!v || *v <= -kExact || *v >= kExact) return false;
    out = -static_cast<double>(*v);
    return true;
}

// The chunks and their sort keys (negated score, id), read once, in order.
// Held where host code cannot reach them: reading a later chunk's id or score
// runs host code, which could empty a list of ours and free the ids `fast`
// points at.
struct SortKeys {
    struct Fast {
        double score;
        PyObject* id;  // borrowed from `ids`
        std::size_t index;
    };
    std::vector<nb::object> items, scores, ids;
    std::vector<Fast> fast;
    bool exact = true;  // every key has a double score and an exact str id
};

SortKeys sort_keys(nb::handle chunks) {
    SortKeys keys;
    vx::for_each(chunks, [&](nb::handle chunk) {
        nb::object score = vx::getattr(chunk, "score");
        double d = 0.0;
        bool simple = negated_score(score, d);
        // Negated where the host's key would negate it, so its errors come in order.
        if (!simple) score = -score;
        nb::object id = vx::getattr(chunk, "id");
        keys.exact = keys.exact && simple && PyUnicode_CheckExact(id.ptr());
        keys.fast.push_back({d, id.ptr(), keys.fast.size()});
        keys.items.push_back(nb::borrow(chunk));
        keys.scores.push_back(simple ? nb::object(nb::float_(d)) : score);
        keys.ids.push_back(std::move(id));
    });
    return keys;
}

// The chunks in key order, compared as doubles and code points (keys.exact).
nb::list sorted_by_doubles(SortKeys& keys) {
    std::stable_sort(keys.fast.begin(), keys.fast.end(), [](const SortKeys::Fast& x, const SortKeys::Fast& y) {
        if (x.score != y.score) return x.score < y.score;
        return PyUnicode_Compare(x.id, y.id) < 0;  // exact strs: code-point order, cannot fail
    });
    nb::list ordered = vx::new_list();
    for (const SortKeys::Fast& k : keys.fast) ordered.append(keys.items[k.index]);
    return ordered;
}

// The chunks in key order by the host's own comparison of (negated score, id)
// tuples, for keys doubles cannot stand for.
nb::list sorted_by_host(const SortKeys& keys) {
    nb::list tuples = vx::new_list();
    for (std::size_t i = 0; i < keys.items.size(); ++i) tuples.append(nb::make_tuple(keys.scores[i], keys.ids[i]));
    nb::object order = vx::Call()
                           .arg(vx::call1(vx::builtin("range"), nb::int_(keys.items.size())))
                           .kw("key", vx::getattr(tuples, "__getitem__"))(vx::builtin("sorted"));
    nb::list ordered = vx::new_list();
    // sorted() of range(n) gives each index once, whatever the key function does.
    vx::for_each(order, [&](nb::handle i) { ordered.append(keys.items.at(nb::cast<std::size_t>(i))); });
    return ordered;
}

nb::object stable_sort_and_limit(vx::Args& a) {
    SortKeys keys = sort_keys(a["chunks"]);
    nb::list ordered = keys.exact ? sorted_by_doubles(keys) : sorted_by_host(keys);
    return vx::slice(ordered, nb::none(), a["limit"]);
}

nb::object finish_level(nb::handle self, nb::handle level, nb::handle constraint_ids, nb::handle chunks) {
    nb::object before = nb::int_(vx::len(chunks));
    nb::object threshold = vx::getattr(level, "score_threshold");
    nb::object kept = threshold.is_none() ? nb::borrow(chunks) : scored_at_least(chunks, threshold);
    nb::object result = vx::Call().arg(kept).arg(vx::getattr(level, "top_k")).method(self, "_stable_sort_and_limit");
    nb::object after = nb::int_(vx::len(result));
    bool constrained = !constraint_ids.is_none();
    nb::str mode = constrained ? vx::message(texts::kConstrained) : vx::message(texts::kUnconstrained);
    nb::str ids = vx::truthy(constraint_ids) ? vx::message(texts::kConstraintIdCount, nb::int_(vx::len(constraint_ids)))
                                             : vx::message(texts::kNoConstraintIds);
    nb::str counts = threshold.is_none() ? vx::message(texts::kCountAfterCut, after)
                                         : vx::message(texts::kCountsAroundThreshold, before, after);
    vx::log(vx::getattr(self, "_logger"), vx::Level::Info,
            vx::message(texts::kLevelDone, vx::getattr(level, "name"), mode, ids, counts));
    return result;
}

vx::Coro retrieve_level(vx::Args a) {
    nb::handle self = a["self"], level = a["level"];
    vx::Local kwargs = child_kwargs(a["kwargs"], vx::getattr(level, "top_k"), a["level_filter"]);
    vx::Local retriever = vx::getattr(level, "retriever");
    nb::object chunks = co_await vx::Call().arg(a["query"]).extra(kwargs).method(retriever, "retrieve");
    co_return finish_level(self, level, a["constraint_ids"], chunks);
}

// Logs `text`, the level's name filled in, at info level.
void log_level(nb::handle self, nb::handle level, vx::Template<1> text) {
    vx::log(vx::getattr(self, "_logger"), vx::Level::Info, vx::message(text, vx::getattr(level, "name")));
}

// Whether the loop stops here: a constrained level with nothing to constrain to.
bool short_circuit(nb::handle self, nb::handle level, nb::handle constraint_ids) {
    if (constraint_ids.is_none() || vx::truthy(constraint_ids)) return false;
    log_level(self, level, texts::kLevelShortCircuit);
    return true;
}

// The output level's stored list, cut to final_top_k when one is set. Only
// None means the last level: "" is a level name like any other, one the
// configuration accepts as output_level when a level bears it.
nb::object output(nb::handle self, nb::handle results_by_level) {
    nb::object config = vx::getattr(self, "config");
    nb::object name = vx::getattr(config, "output_level");
    if (name.is_none()) name = vx::getattr(vx::getitem(vx::getattr(config, "levels"), nb::int_(-1)), "name");
    nb::object candidates = stored(results_by_level, name);
    nb::object final_top_k = vx::getattr(config, "final_top_k");
    if (final_top_k.is_none()) return candidates;
    return vx::Call().arg(candidates).arg(final_top_k).method(self, "_stable_sort_and_limit");
}

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"], query = a["query"], kwargs = a["kwargs"];
    if (query.is_none()) vx::raise(vx::Coded::Value, vx::message(texts::kMissingQuery));
    vx::Local base_filter = vx::pop(kwargs, globals["PARAM_QUERY_FILTER"]);
    vx::Local results_by_level = vx::new_dict();
    vx::Local levels = nb::iter(vx::getattr(vx::getattr(self, "config"), "levels"));
    for (long idx = 0;; ++idx) {
        vx::Local level = vx::next(levels);
        if (!level.is_valid()) break;
        vx::Local constraint_ids =
            vx::Call().arg(level).arg(nb::int_(idx)).arg(results_by_level).method(self, "_determine_constraint_ids");
        if (short_circuit(self, level, constraint_ids)) co_return vx::new_list();
        vx::Local level_filter =
            vx::Call().arg(base_filter).arg(level).arg(constraint_ids).method(self, "_build_level_filter");
        nb::object found = co_await vx::Call()
                               .kw("level", level)
                               .kw("query", query)
                               .kw("level_filter", level_filter)
                               .kw("constraint_ids", constraint_ids)
                               .extra(kwargs)
                               .method(self, "_retrieve_level");
        results_by_level.object()[vx::getattr(level, "name")] = found;
        if (!vx::truthy(found)) log_level(self, level, texts::kLevelEmpty);
    }
    co_return output(self, results_by_level);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.hierarchical_retriever") {
    m.attr("__doc__") = "Coarse-to-fine retrieval through configured levels.";
    vx::reexport(m, "pydantic",
                 {"BaseModel", "ConfigDict", "Field", "SkipValidation", "field_validator", "model_validator"});
    vx::reexport(m, "typing", {"Any", "Self"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_datastore.core.filters", {"in_"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "FilterCondition", "QueryFilter"});
    vx::reexport(m, "vexo_retrieval.constants", {"PARAM_QUERY_FILTER", "PARAM_THRESHOLD", "PARAM_TOP_K"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.retriever", {"BaseRetriever"});
    globals.bind(m);
    define_records(m);

    vx::ClassBody body(
        m, "HierarchicalRetriever",
        "Retrieves level after level, each level restricted to what earlier levels found.\n\n"
        "`retrieve` is the base's, with this class's meaning: `top_k` and `threshold` are accepted and ignored, "
        "since each level asks its retriever for its own top_k and keeps its own score_threshold, and the result is "
        "cut only by the configuration's final_top_k. `query_filter` is combined with every level's constraint; the "
        "other keywords reach every level's retriever unchanged. A query of None raises RetrievalValueError; a "
        "level retriever's failure reaches the caller.");
    body.annotate("config", "HierarchicalRetrieverConfig");
    body.def("__init__",
             {"self",
              vx::arg("config")
                  .ann("HierarchicalRetrieverConfig")
                  .doc("The levels and the output, held by reference and read afresh by every retrieval. Anything "
                       "but a HierarchicalRetrieverConfig, a dict of its fields included, raises RetrievalTypeError."),
              vx::returns("None")},
             init, "Retrieve through the levels of `config`.")
        .def("_retrieve_single",
             {"self",
              vx::arg("query", nb::none())
                  .ann("str | None")
                  .doc("The query every level's retriever receives; None raises RetrievalValueError before any level "
                       "runs, an empty string is a query."),
              vx::kwargs("kwargs").ann("Any").doc(
                  "`query_filter`, the caller's filter, combined with each level's constraint; `top_k` and "
                  "`threshold`, ignored (the levels have their own); the rest reach every level's retriever "
                  "unchanged."),
              vx::returns("list[Chunk]")},
             retrieve_single,
             "Run the levels in order and return the output level's results. A constrained level left "
             "without ids ends the retrieval with an empty list.")
        .def("_determine_constraint_ids",
             {"self", vx::arg("level").ann("LevelConfig"), vx::arg("level_idx").ann("int"),
              vx::arg("results_by_level").ann("dict[str, list[Chunk]]"), vx::returns("list[str] | None")},
             determine_constraint_ids, "The ids that constrain a level, or None when it is unconstrained.")
        .def("_build_level_filter",
             {"self", vx::arg("base_filter").ann(kQueryFilterType), vx::arg("level").ann("LevelConfig"),
              vx::arg("constraint_ids").ann("list[str] | None"), vx::returns(kQueryFilterType)},
             build_level_filter, "The caller's filter combined with the level's constraint on its filter key.")
        .def("_retrieve_level",
             {"self", vx::arg("level").ann("LevelConfig"), vx::arg("query").ann("str"),
              vx::arg("level_filter").ann(kQueryFilterType), vx::arg("constraint_ids").ann("list[str] | None"),
              vx::kwargs("kwargs").ann("Any"), vx::returns("list[Chunk]")},
             retrieve_level, "Query one level's retriever, then threshold, sort and cut its results.")
        .def("_stable_sort_and_limit",
             {"self", vx::arg("chunks").ann("list[Chunk]"), vx::arg("limit").ann("int"), vx::returns("list[Chunk]")},
             stable_sort_and_limit,
             "Best score first, missing scores last, ties by ascending id; the first `limit` chunks.");
    cls = vx::define_class(m, body, nb::make_tuple(over_list_of(m.attr("BaseRetriever"), m.attr("Chunk"))));
}
