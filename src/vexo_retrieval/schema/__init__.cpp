// The schema package: re-exports the media accessors.
#include "interop/interop.hpp"

VX_MODULE("vexo_retrieval.schema", true) {
    m.attr("__doc__") = "Schema utilities of the retrieval components.";
    vx::reexport(m, "vexo_retrieval.schema.media_utils", {"get_image_metadata", "get_media_metadata"});
    vx::set_all(m, {"get_image_metadata", "get_media_metadata"});
}
