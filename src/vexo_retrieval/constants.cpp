// Keyword names, chunk metadata keys and web-search defaults shared by components.
#include "interop/interop.hpp"

namespace nb = nanobind;

VX_MODULE("vexo_retrieval.constants") {
    m.attr("__doc__") = "Constants shared by the retrieval components.";
    nb::object literal = vx::import_from("typing", "Literal");
    m.attr("Literal") = literal;
    m.attr("DEFAULT_RETRIEVAL_PARAMS") = vx::new_dict();
    m.attr("DUPES_METADATA") = "dupes";
    m.attr("MERGED_IDS_METADATA") = "merged_ids";
    m.attr("PARAM_QUERY") = "query";
    m.attr("PARAM_QUERY_FILTER") = "query_filter";
    m.attr("PARAM_TOP_K") = "top_k";
    m.attr("PARAM_THRESHOLD") = "threshold";
    m.attr("PARAM_FILTERS") = "filters";
    m.attr("PARAM_OPTIONS") = "options";
    m.attr("NimbrelResultType") = literal[nb::make_tuple("description", "keypoints", "snippets", "summary")];
    m.attr("NimbrelSnippetStyle") = literal[nb::make_tuple("paragraph", "sentence")];
    m.attr("NIMBREL_DEFAULT_TOP_K") = 5;
    m.attr("NIMBREL_DEFAULT_SNIPPET_COUNT") = 3;
    m.attr("NIMBREL_DEFAULT_KEYPOINT_COUNT") = 3;
    m.attr("NIMBREL_DEFAULT_MAP_SIZE") = 20;
}
