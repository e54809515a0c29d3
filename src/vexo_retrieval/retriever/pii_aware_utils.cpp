// The PII-aware retriever's checks of its fusion settings and its entity filter.
#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/pii_texts.hpp"
#include "vexo_retrieval/retriever/weights.hpp"

namespace {

namespace nb = nanobind;
namespace retriever = vexo_retrieval::retriever;
namespace texts = retriever::pii::texts;

vx::Globals globals;

nb::object validate_weights(vx::Args& a) {
    nb::handle weights = a["weights"], logger = a["logger"];
    if (vx::compare(nb::int_(vx::len(weights)), globals["WEIGHTS_LEN"], Py_NE))
        vx::raise(vx::Coded::Value, vx::message(texts::kWeightCount));
    std::vector<nb::object> floats = retriever::positive_finite_floats(weights, texts::kWeightNotPositive);
    std::optional<nb::list> scaled = retriever::scaled_to_sum_one(std::move(floats), [&](nb::handle message) {
        if (vx::truthy(logger)) vx::log(logger, vx::Level::Warning, message);
    });
    return scaled ? *scaled : vx::to_list(weights);
}

nb::object validate_retrieval_params(vx::Args& a) {
    nb::handle rank_constant = a["rank_constant"], min_candidate = a["min_candidate"];
    vx::require_positive_int(rank_constant, texts::kRankConstant, vx::Bools::AsInts);
    vx::require_positive_int(min_candidate, texts::kMinCandidate, vx::Bools::AsInts);
    return nb::make_tuple(rank_constant, min_candidate);
}

nb::object create_entity_filter(vx::Args& a) {
    return vx::Call().arg(a["metadata_entities_field"]).arg(a["pii_entities"]).method(globals["F"], "any_");
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.pii_aware_utils") {
    m.attr("__doc__") = "Checks of the PII-aware retriever's fusion settings, and its entity filter.";
    vx::reexport(m, "typing", {"Any"});
    vx::reexport_as(m, "vexo_datastore.core.filters", "filter", "F");
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    globals.bind(m);

    nb::str entities_field("metadata.entities");
    m.attr("METADATA_ENTITIES_FIELD") = entities_field;
    m.attr("WEIGHTS_LEN") = nb::int_(2);
    m.attr("DEFAULT_WEIGHTS") = vx::to_list(std::vector<nb::object>{nb::float_(0.2), nb::float_(0.8)});
    m.attr("DEFAULT_TOP_K") = nb::int_(10);

    vx::def(m, "validate_weights",
            {vx::arg("weights")
                 .ann("list[float]")
                 .doc("The fusion weights [filtered search, semantic search]: exactly 2, each above 0 and finite, "
                      "also as read by float(), else RetrievalValueError (the count is checked first); a weight that "
                      "cannot be compared with 0 raises the interpreter's TypeError."),
             vx::arg("logger", nb::none())
                 .ann("Any")
                 .doc("Anything with a `warning(message)` method, told when the weights are normalised. Defaults "
                      "to None: normalised without a word."),
             vx::returns("list[float]")
                 .doc("A new list: the weights as they are when their sum (each read as a float) is within 1e-09 "
                      "of 1.0, else each read as a float and divided by the sum.")},
            validate_weights,
            "Two positive, finite weights [filtered, semantic], as a new list; normalised to sum to 1 (with a warning "
            "through `logger`, when given) unless they already do.");
    vx::def(m, "validate_retrieval_params",
            {vx::arg("rank_constant")
                 .ann("int")
                 .doc("The fusion's rank constant: an int above 0 (True counts as 1; a float, even 60.0, does "
                      "not), else RetrievalValueError. Checked first."),
             vx::arg("min_candidate")
                 .ann("int")
                 .doc("The fewest results each search of the hybrid path asks for: an int above 0, else "
                      "RetrievalValueError."),
             vx::returns("tuple[int, int]").doc("(rank_constant, min_candidate), exactly as passed.")},
            validate_retrieval_params, "Both values, unchanged, once each is found to be a positive integer.");
    vx::def(m, "create_entity_filter",
            {vx::arg("pii_entities")
                 .ann("list[str]")
                 .doc("The entities (clear values); the filter holds for a chunk whose entity list holds any of "
                      "them. Passed on unchecked, an empty list included."),
             vx::arg("metadata_entities_field", entities_field)
                 .ann("str")
                 .doc("The filter path of the entity list each chunk carries. Defaults to "
                      "METADATA_ENTITIES_FIELD, \"metadata.entities\"."),
             vx::returns("FilterClause").doc("The data store's clause F.any_(metadata_entities_field, pii_entities).")},
            create_entity_filter,
            "The filter that holds for chunks whose entity list, at `metadata_entities_field`, holds any of the "
            "entities.");
}
