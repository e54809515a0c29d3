// Merges the metadata of a group of chunks key by key: each key's values, in
// group order, go to that key's merger function.
#include "interop/interop.hpp"
#include "vexo_retrieval/chunk_processor/params.hpp"
#include "vexo_retrieval/chunk_processor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::chunk_processor::texts;

vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    nb::object merger_map = a["merger_func_map"];
    if (merger_map.is_none()) {
        // The neighbour keys are read from the core library on every construction.
        nb::object keys = globals["DefaultChunkMetadata"];
        nb::dict map = vx::new_dict();
        map[vx::getattr(keys, "PREV_CHUNK_ID")] = globals["pick_first"];
        map[vx::getattr(keys, "NEXT_CHUNK_ID")] = globals["pick_last"];
        merger_map = map;
    }
    nb::handle default_merger = a["default_merger_func"];
    vx::setattr(self, "merger_map", merger_map);
    vx::setattr(self, "default_merger", default_merger.is_none() ? globals["pick_first"] : nb::borrow(default_merger));
    vx::setattr(self, "retained_keys", a["retained_keys"]);
    return nb::none();
}

nb::object merge(vx::Args& a) {
    nb::handle self = a["self"];
    // Read for the keys, then for the values: an iterator would be spent by then.
    nb::object metadatas = vexo_retrieval::chunk_processor::read_once(a["metadatas"]);
    if (!vx::truthy(metadatas)) return vx::new_dict();
    nb::object keys = vx::Call().arg(metadatas).method(self, "_get_retained_keys");
    nb::dict result = vx::new_dict();
    vx::for_each(keys, [&](nb::handle key) {
        nb::list values = vx::new_list();
        vx::for_each(metadatas, [&](nb::handle metadata) { values.append(vx::getitem(metadata, key)); });
        nb::object merger = vx::get(vx::getattr(self, "merger_map"), key, vx::getattr(self, "default_merger"));
        result[key] = vx::call1(merger, values);
    });
    return result;
}

nb::object get_retained_keys(vx::Args& a) {
    nb::object common;
    vx::for_each(a["metadatas"], [&](nb::handle metadata) {
        nb::set keys(PyDict_CheckExact(metadata.ptr()) ? nb::borrow(metadata) : vx::Call().method(metadata, "keys"));
        common = common.is_valid() ? nb::object(common & keys) : nb::object(keys);
    });
    if (!common.is_valid()) common = vx::new_set();
    nb::object retained = vx::getattr(a["self"], "retained_keys");
    if (retained.is_none()) return common;
    nb::object missing = retained - common;
    if (vx::truthy(missing)) vx::raise(vx::Coded::Value, vx::message(texts::kMissingKeys, missing));
    return retained;
}

}  // namespace

VX_MODULE("vexo_retrieval.chunk_processor.chunk_metadata_merger") {
    m.attr("__doc__") = "Key-by-key merging of the metadata of a group of chunks.";
    vx::reexport(m, "typing", {"Any", "Callable"});
    vx::reexport(m, "vexo_core.constants", {"DefaultChunkMetadata"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.chunk_processor.mergers", {"pick_first", "pick_last"});
    globals.bind(m);

    // What merge and the hook it calls are given.
    auto metadatas_param = [] {
        return vx::arg("metadatas")
            .ann("list[dict[str, Any]]")
            .doc("The metadata dictionaries of a group of chunks, in group order; read, never changed.");
    };
    vx::ClassBody body(m, "ChunkMetadataMerger",
                       "Merges metadata dictionaries key by key with a merger function per key.");
    body.annotate("merger_map", "dict[str, Callable[[list[Any]], Any]]")
        .annotate("default_merger", "Callable[[list[Any]], Any]")
        .annotate("retained_keys", "set[str] | None");
    body.def("__init__",
             {"self",
              vx::arg("merger_func_map", nb::none())
                  .ann("dict[str, Callable[[list[Any]], Any]] | None")
                  .doc("The merger function of each metadata key it names, held as given: not copied, so later "
                       "changes to it are seen by later merges. An empty dict counts as given. Defaults to None: "
                       "the core library's previous-chunk id key takes pick_first and its next-chunk id key "
                       "pick_last (the keys read from DefaultChunkMetadata at each construction)."),
              vx::arg("default_merger_func", nb::none())
                  .ann("Callable[[list[Any]], Any] | None")
                  .doc("The merger function of every key that `merger_func_map` does not name. Defaults to None: "
                       "pick_first."),
              vx::arg("retained_keys", nb::none())
                  .ann("set[str] | None")
                  .doc("The keys to merge, held as given; each must be in every dictionary, or merge raises "
                       "RetrievalValueError naming the missing ones. It must support set difference (a set or a "
                       "frozenset); an empty set merges nothing. Defaults to None: every key that all "
                       "dictionaries hold, the others left out without an error."),
              vx::returns("None")},
             init, "Merge metadata key by key, each key's values going to that key's merger function.")
        .def("merge",
             {"self", metadatas_param(),
              vx::returns("dict[str, Any]")
                  .doc("A new dict: each key to merge mapped to what its merger function returned for the list of "
                       "that key's values in group order, None included. An empty `metadatas` gives an empty dict "
                       "without calling any merger.")},
             merge,
             "One dictionary from a list of metadata dictionaries, merged key by key.\n\n"
             "The order of the keys is not fixed. Raises RetrievalValueError when a retained key is missing from a "
             "dictionary; an error of a merger function reaches the caller unchanged.")
        .def("_get_retained_keys", {"self", metadatas_param(), vx::returns("set[str]")}, get_retained_keys,
             "The keys to merge: the retained keys, or every key that all dictionaries hold.");
    vx::define_class(m, body, nb::make_tuple());
}
