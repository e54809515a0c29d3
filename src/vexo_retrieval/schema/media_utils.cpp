// Deprecated accessors of a chunk's media metadata.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Globals globals;  // read at each call, as a def would

nb::object media_of(nb::handle chunk, nb::handle media_type, const char* warning) {
    globals["_logger"].attr("warning")(warning);
    PyObject* r = PyObject_CallMethodOneArg(chunk.ptr(), vx::intern("get_media_metadata"), media_type.ptr());
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

nb::object get_media_metadata(vx::Args& a) {
    return media_of(a[0], a[1],
                    "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata "
                    "from vexo_core.schema.chunk instead.");
}

nb::object get_image_metadata(vx::Args& a) {
    nb::object image = globals["MediaType"].attr("IMAGE");
    return media_of(a[0], image,
                    "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata "
                    "from vexo_core.schema.chunk instead with media_type=MediaType.IMAGE.");
}

}  // namespace

VX_MODULE("vexo_retrieval.schema.media_utils", false) {
    m.attr("__doc__") = "Deprecated media metadata accessors.";
    m.attr("LoggerManager") = vx::import_from("vexo_core.logging", "LoggerManager");
    m.attr("Chunk") = vx::import_from("vexo_core.schema", "Chunk");
    vx::reexport(m, "vexo_core.schema.multimodal", {"Media", "MediaType"});
    m.attr("_logger") = m.attr("LoggerManager")().attr("get_logger")("vexo_retrieval.schema.media_utils");
    vx::def(m, "get_media_metadata", {"chunk", vx::arg("media_type", nb::none())}, get_media_metadata,
            "Deprecated: use Chunk.get_media_metadata.");
    vx::def(m, "get_image_metadata", {"chunk"}, get_image_metadata,
            "Deprecated: use Chunk.get_media_metadata with MediaType.IMAGE.");
    globals.bind(m);
}
