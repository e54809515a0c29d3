// Deprecated accessors of a chunk's media metadata.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Globals globals;  // read at each call, as a def would

// Warns first, so that a call that then fails has still logged the warning.
nb::object media_of(nb::handle chunk, nb::handle media_type, const char* warning) {
    vx::log(globals["_logger"], vx::Level::Warning, nb::str(warning));
    return vx::Call().arg(media_type).method(chunk, "get_media_metadata");
}

nb::object get_media_metadata(vx::Args& a) {
    return media_of(a["chunk"], a["media_type"],
                    "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata "
                    "from vexo_core.schema.chunk instead.");
}

nb::object get_image_metadata(vx::Args& a) {
    return media_of(a["chunk"], vx::getattr(globals["MediaType"], "IMAGE"),
                    "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata "
                    "from vexo_core.schema.chunk instead with media_type=MediaType.IMAGE.");
}

}  // namespace

VX_MODULE("vexo_retrieval.schema.media_utils", false) {
    m.attr("__doc__") = "Deprecated media metadata accessors.";
    vx::reexport(m, "vexo_core.logging", {"LoggerManager"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.schema.multimodal", {"Media", "MediaType"});
    m.attr("_logger") = vx::Call().arg(nb::str("vexo_retrieval.schema.media_utils")).method(m.attr("LoggerManager")(),
                                                                                          "get_logger");
    globals.bind(m);
    vx::def(m, "get_media_metadata",
            {vx::arg("chunk").ann("Chunk"), vx::arg("media_type", nb::none()).ann("MediaType | None"),
             vx::returns("list[Media]")},
            get_media_metadata, "Deprecated: use Chunk.get_media_metadata.");
    vx::def(m, "get_image_metadata", {vx::arg("chunk").ann("Chunk"), vx::returns("list[Media]")}, get_image_metadata,
            "Deprecated: use Chunk.get_media_metadata with MediaType.IMAGE.");
}
