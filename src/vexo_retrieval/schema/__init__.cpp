// The schema package: re-exports the media accessors.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.schema") {
    m.attr("__doc__") = "Schema utilities of the retrieval components.";
    vx::reexport_all(m, "vexo_retrieval.schema.media_utils", {"get_image_metadata", "get_media_metadata"});
}
