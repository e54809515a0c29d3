// The utils package: re-exports fusion, rank fusion and SQL text helpers.
#include "interop/interop.hpp"

namespace nb = nanobind;

VX_MODULE("vexo_retrieval.utils", true) {
    m.attr("__doc__") = "Utility modules of the retrieval components.";
    struct From {
        const char* module;
        std::vector<const char*> names;
    };
    const From imports[] = {
        {"vexo_retrieval.utils.fusion",
         {"FUSION_REGISTRY", "FusionCallable", "concat_fusion", "passthrough_fusion", "resolve_fusion_fn",
          "rrf_fusion"}},
        {"vexo_retrieval.utils.rank_fusion", {"Fuseable", "FuseableT", "weighted_reciprocal_rank"}},
        {"vexo_retrieval.utils.sql_utils", {"format_sql_query", "validate_query"}},
    };
    for (const From& f : imports) {
        nb::object mod = vx::import(f.module);
        for (const char* name : f.names) m.attr(name) = vx::getattr(mod, name);
    }
    nb::list all;
    for (const char* name : {"FUSION_REGISTRY", "Fuseable", "FuseableT", "FusionCallable", "concat_fusion",
                             "format_sql_query", "passthrough_fusion", "resolve_fusion_fn", "rrf_fusion",
                             "validate_query", "weighted_reciprocal_rank"})
        all.append(nb::str(name));
    m.attr("__all__") = all;
}
