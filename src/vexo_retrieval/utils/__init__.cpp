// The utils package: re-exports fusion, rank fusion and SQL text helpers.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.utils") {
    m.attr("__doc__") = "Utility modules of the retrieval components.";
    vx::reexport(m, "vexo_retrieval.utils.fusion",
                 {"FUSION_REGISTRY", "FusionCallable", "concat_fusion", "passthrough_fusion", "resolve_fusion_fn",
                  "rrf_fusion"});
    vx::reexport(m, "vexo_retrieval.utils.rank_fusion", {"Fuseable", "FuseableT", "weighted_reciprocal_rank"});
    vx::reexport(m, "vexo_retrieval.utils.sql_utils", {"format_sql_query", "validate_query"});
    vx::set_all(
        m, {"FUSION_REGISTRY", "Fuseable", "FuseableT", "FusionCallable", "concat_fusion", "format_sql_query",
            "passthrough_fusion", "resolve_fusion_fn", "rrf_fusion", "validate_query", "weighted_reciprocal_rank"});
}
