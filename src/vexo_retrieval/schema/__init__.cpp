// The schema package: re-exports the media accessors.
#include "interop/interop.hpp"

namespace nb = nanobind;

VX_MODULE("vexo_retrieval.schema", true) {
    m.attr("__doc__") = "Schema utilities of the retrieval components.";
    nb::object media = vx::import("vexo_retrieval.schema.media_utils");
    nb::list all;
    for (const char* name : {"get_image_metadata", "get_media_metadata"}) {
        m.attr(name) = vx::getattr(media, name);
        all.append(nb::str(name));
    }
    m.attr("__all__") = all;
}
