// The utils package: re-exports fusion, rank fusion and SQL text helpers.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.utils") {
    m.attr("__doc__") = "Utility modules of the retrieval components.";
    // __all__ is in alphabetical order, so a module's names may come in more than one call.
    vx::reexport_all(m, "vexo_retrieval.utils.fusion", {"FUSION_REGISTRY"});
    vx::reexport_all(m, "vexo_retrieval.utils.rank_fusion", {"Fuseable", "FuseableT"});
    vx::reexport_all(m, "vexo_retrieval.utils.fusion", {"FusionCallable", "concat_fusion"});
    vx::reexport_all(m, "vexo_retrieval.utils.sql_utils", {"format_sql_query"});
    vx::reexport_all(m, "vexo_retrieval.utils.fusion", {"passthrough_fusion", "resolve_fusion_fn", "rrf_fusion"});
    vx::reexport_all(m, "vexo_retrieval.utils.sql_utils", {"validate_query"});
    vx::reexport_all(m, "vexo_retrieval.utils.rank_fusion", {"weighted_reciprocal_rank"});
}
