// Deprecated accessors of a chunk's media metadata.
#include "interop/interop.hpp"
#include "vexo_retrieval/utils/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::utils::texts;

vx::Globals globals;  // read at each call, as a def would

// Warns first, so that a call that then fails has still logged the warning.
nb::object media_of(nb::handle chunk, nb::handle media_type, vx::Template<0> warning) {
    vx::log(globals["_logger"], vx::Level::Warning, vx::message(warning));
    return vx::Call().arg(media_type).method(chunk, "get_media_metadata");
}

nb::object get_media_metadata(vx::Args& a) { return media_of(a["chunk"], a["media_type"], texts::kMediaDeprecated); }

nb::object get_image_metadata(vx::Args& a) {
    return media_of(a["chunk"], vx::getattr(globals["MediaType"], "IMAGE"), texts::kImageDeprecated);
}

}  // namespace

VX_MODULE("vexo_retrieval.schema.media_utils") {
    m.attr("__doc__") = "Deprecated media metadata accessors.";
    vx::reexport(m, "vexo_core.logging", {"LoggerManager"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.schema.multimodal", {"Media", "MediaType"});
    vx::module_logger(m, "_logger", vx::Loggers::Manager);
    globals.bind(m);
    // Each call logs its own deprecation warning; `__deprecated__` (as
    // warnings.deprecated sets it, without its run-time warning) lets editors
    // and type checkers flag the use.
    nb::object media = vx::def(
        m, "get_media_metadata",
        {vx::arg("chunk").ann("Chunk").doc("The chunk whose media metadata is read."),
         vx::arg("media_type", nb::none())
             .ann("MediaType | None")
             .doc("Only the entries of this media type. Defaults to None: every entry."),
         vx::returns("list[Media]").doc("What `chunk.get_media_metadata(media_type)` gives.")},
        get_media_metadata,
        "Deprecated: use Chunk.get_media_metadata.\n\nLogs a deprecation warning on every call; removed in v0.7.");
    vx::setattr(media, "__deprecated__", vx::message(texts::kMediaDeprecated));
    nb::object image =
        vx::def(m, "get_image_metadata",
                {vx::arg("chunk").ann("Chunk").doc("The chunk whose image metadata is read."),
                 vx::returns("list[Media]").doc("What `chunk.get_media_metadata(MediaType.IMAGE)` gives.")},
                get_image_metadata,
                "Deprecated: use Chunk.get_media_metadata with MediaType.IMAGE.\n\n"
                "Logs a deprecation warning on every call; removed in v0.7.");
    vx::setattr(image, "__deprecated__", vx::message(texts::kImageDeprecated));
}
