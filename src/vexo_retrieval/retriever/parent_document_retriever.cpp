// Child chunks found by vector search, replaced by the parent chunks they name,
// fetched by id from a parent store in one full-text call per query.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;

vx::Kept cls;  // ParentDocumentRetriever
vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], parent = a["parent_data_store"], blanks = a["blank_id_str_set"];
    vx::Call().arg(a["child_data_store"]).super_method(cls, self, "__init__");
    if (!vx::isinstance(parent, globals["BaseDataStore"]))
        vx::raise(vx::Coded::Type, vx::message(texts::kInvalidParentDataStore));
    require_capability(parent, "FULLTEXT", texts::kParentFulltextCapabilityMissing);
    vx::setattr(self, "parent_data_store", parent);
    vx::setattr(self, "parent_metadata_field", a["parent_metadata_field"]);
    vx::setattr(self, "blank_id_str_set", blanks.is_none() ? globals["DEFAULT_BLANK_ID_STR_SET"] : nb::borrow(blanks));
    vx::setattr(self, "filter_key_id", a["filter_key_id"]);
    vx::setattr(self, "parent_top_k", a["parent_top_k"]);
    return nb::none();
}

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local children = co_await search_call(self, "vector", a["query"], a["query_filter"], a["top_k"], a["kwargs"]);
    children = vx::Call().arg(children).arg(a["threshold"]).method(self, "_apply_threshold_filter");
    if (!vx::truthy(children)) co_return vx::new_list();

    std::vector<nb::object> extracted = vx::unpack(vx::Call().arg(children).method(self, "_extract_parent_ids"), 2);
    vx::Local in_order = std::move(extracted[0]), valid = std::move(extracted[1]);
    if (!vx::truthy(valid)) co_return children.object();

    nb::object parents = co_await vx::Call().arg(valid).method(self, "_retrieve_parent_chunks_map");
    nb::object result = vx::Call().arg(children).arg(in_order).arg(parents).method(self, "_build_result_chunks");
    nb::object top = vx::getattr(self, "parent_top_k");
    if (top.is_none()) co_return result;
    co_return vx::slice(result, nb::none(), top);
}

nb::object extract_parent_ids(vx::Args& a) {
    nb::handle self = a["self"];
    nb::object field = vx::getattr(self, "parent_metadata_field");
    nb::list in_order = vx::new_list();
    nb::set valid = vx::new_set();
    vx::for_each(a["child_chunks"], [&](nb::handle chunk) {
        nb::object value = vx::Call().arg(field).method(vx::getattr(chunk, "metadata"), "get");
        if (vx::truthy(vx::Call().arg(value).method(self, "_is_valid_parent_id"))) {
            in_order.append(value);
            valid.add(value);
        } else {
            in_order.append(nb::none());
        }
    });
    return nb::make_tuple(in_order, valid);
}

// How far a parent fetch may grow: the room it asks for is doubled while the
// store's answer fills it, up to this many times the first fetch's room (five
// fetches in all), so a store that ignores its filter, or answers a full page
// whatever it is asked, is never read whole.
constexpr Py_ssize_t kParentFetchGrowth = 16;

// Every requested parent the store holds, whatever its default limit. The
// store may hold more than one record per id value (duplicates, or side
// records sharing the filter value) and the later record of an id wins, so an
// answer is only known to be whole when it does not fill the room asked for:
// the first fetch asks for one more record than there are ids (distinct
// parents cost that one fetch) and a full answer is fetched again, with the
// same ids and twice the room. The filter stays on every id: a parent's own
// record may carry another parent's value in the filtered field. The map is
// that of the last, widest answer.
vx::Coro retrieve_parent_chunks_map(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local wanted = vx::to_list(a["parent_ids"]);
    const Py_ssize_t first = vx::len(wanted) + 1;
    const Py_ssize_t bound = first * kParentFetchGrowth;
    vx::Local id_filter = vx::Call().arg(vx::getattr(self, "filter_key_id")).arg(wanted)(globals["in_"]);
    vx::Local by_id;
    for (Py_ssize_t limit = first;; limit *= 2) {
        vx::Local options = vx::Call().kw("limit", nb::int_(limit))(globals["QueryOptions"]);
        vx::Local handle = vx::getattr(vx::getattr(self, "parent_data_store"), "fulltext");
        nb::object parents =
            co_await vx::Call().kw("filters", id_filter).kw("options", options).method(handle, "retrieve");
        by_id = vx::new_dict();
        nb::dict map = nb::borrow<nb::dict>(by_id.handle());
        Py_ssize_t returned = 0;
        vx::for_each(parents, [&](nb::handle chunk) {
            map[vx::getattr(chunk, "id")] = chunk;  // the later of two namesakes wins
            ++returned;
        });
        if (returned < limit) break;
        if (limit >= bound) {
            Py_ssize_t missing = 0;
            vx::for_each(wanted, [&](nb::handle id) {
                if (!vx::contains(by_id, id)) ++missing;
            });
            vx::log(
                vx::getattr(self, "_logger"), vx::Level::Warning,
                vx::message(texts::kParentFetchBounded, nb::int_(limit), nb::int_(missing), nb::int_(vx::len(wanted))));
            break;
        }
    }
    co_return by_id.object();
}

nb::object build_result_chunks(vx::Args& a) {
    nb::handle parents = a["parent_chunk_map"];
    nb::object pairs =
        vx::Call().arg(a["child_chunks"]).arg(a["parent_ids_in_order"]).kw("strict", Py_True)(vx::builtin("zip"));
    nb::list result = vx::new_list();
    nb::set emitted_parents = vx::new_set(), emitted_children = vx::new_set();
    vx::for_each(pairs, [&](nb::handle pair) {
        std::vector<nb::object> both = vx::unpack(pair, 2);
        nb::handle chunk = both[0], parent_id = both[1];
        // Equal ids are one chunk: a parent that a hit of its own already put
        // in the list is not repeated, nor is a hit whose parent form is there.
        if (vx::truthy(parent_id) && vx::contains(parents, parent_id) && !emitted_parents.contains(parent_id)) {
            if (!emitted_children.contains(parent_id)) result.append(vx::getitem(parents, parent_id));
            emitted_parents.add(parent_id);
            return;
        }
        if (emitted_parents.contains(parent_id)) return;
        nb::object child_id = vx::getattr(chunk, "id");
        if (emitted_children.contains(child_id) || emitted_parents.contains(child_id)) return;
        result.append(chunk);
        emitted_children.add(child_id);
    });
    return result;
}

nb::object is_valid_parent_id(vx::Args& a) {
    nb::handle value = a["parent_id"];
    if (!PyUnicode_Check(value.ptr())) return nb::bool_(false);
    return nb::bool_(!vx::contains(vx::getattr(a["self"], "blank_id_str_set"), value));
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.parent_document_retriever") {
    m.attr("__doc__") = "Retrieval of parent chunks through their children's vector matches.";
    bind_store_imports(m);
    vx::reexport(m, "vexo_datastore.core.filters", {"in_"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"QueryOptions"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError"});
    vx::reexport(m, "vexo_retrieval.retriever.vector_retriever_v2", {"VectorRetriever"});
    nb::str field("parent_chunk"), key("_id");
    m.attr("DEFAULT_PARENT_METADATA_FIELD") = field;
    m.attr("DEFAULT_BLANK_ID_STR_SET") = nb::set(nb::make_tuple("", " ", "-"));
    vx::annotate(m, "DEFAULT_BLANK_ID_STR_SET", "set[str]");
    m.attr("DEFAULT_FILTER_KEY_ID") = key;
    globals.bind(m);

    vx::ClassBody body(
        m, "ParentDocumentRetriever",
        "Finds child chunks by vector search and returns the parent chunks they name.\n\n"
        "`retrieve` is VectorRetriever's, with this class's meaning: it returns parents, not the store's chunks. "
        "`top_k` limits the child search only (parent_top_k cuts the final list), `threshold` is compared with the "
        "children's scores, never the parents', and the extra keywords reach the child search only. Each found "
        "parent takes the place of its first child; a child without a valid parent id, or whose parent the parent "
        "store lacks, stays as it is; when no child names a valid parent the children come back, uncut.");
    body.annotate("parent_data_store", "BaseDataStore")
        .annotate("parent_metadata_field", "str")
        .annotate("blank_id_str_set", "set[str]")
        .annotate("filter_key_id", "str")
        .annotate("parent_top_k", "int | None");
    body.def("__init__",
             {"self",
              vx::arg("child_data_store")
                  .ann("BaseDataStore")
                  .doc("The store of the child chunks, searched by vector and held as `data_store`. Anything but a "
                       "BaseDataStore raises RetrievalTypeError; a store without the vector capability registered "
                       "raises RetrievalValueError."),
              vx::arg("parent_data_store")
                  .ann("BaseDataStore")
                  .doc("The store of the parent chunks, from which they are fetched by id through its full-text "
                       "capability; it may be the child store itself. A query's parents come in one fetch that "
                       "asks for one record more than there are ids; an answer that fills that room may hide "
                       "records (of two records with one id the later is used), so it is fetched again with twice "
                       "the room, up to 16 times the first: a store whose answer is still full there ends the "
                       "fetch with a warning that says how many ids are missing. Anything but a BaseDataStore raises "
                       "RetrievalTypeError; a store without the fulltext capability registered raises "
                       "RetrievalValueError. Both stores are checked before anything is stored."),
              vx::arg("parent_metadata_field", field)
                  .ann("str")
                  .doc("The key of a child's metadata that holds its parent's id. Defaults to \"parent_chunk\"; not "
                       "checked."),
              vx::arg("blank_id_str_set", nb::none())
                  .ann("set[str] | None")
                  .doc("Strings that stand for no parent, matched exactly (no trimming), held as given; an empty "
                       "collection makes every string a parent id. Defaults to None: the module's "
                       "DEFAULT_BLANK_ID_STR_SET (\"\", \" \" and \"-\"), that very set, shared."),
              vx::arg("filter_key_id", key)
                  .ann("str")
                  .doc("The parent store's field on which parents are requested by id; a parent is matched to its "
                       "children by its chunk id. Defaults to \"_id\"; not checked."),
              vx::arg("parent_top_k", nb::none())
                  .ann("int | None")
                  .doc("The most chunks of a query's final list, cut as a slice cuts (0 gives an empty list, a "
                       "negative n drops the last n); not applied when no child names a valid parent. `top_k` limits "
                       "the child search only. Defaults to None: no cut."),
              vx::returns("None")},
             init, "Search children in one store and return their parents from another.")
        .def(
            "_retrieve_single",
            {"self",
             vx::arg("query", nb::none()).ann("str | None").doc("One query, handed to the child search as `query`."),
             query_filter_param("The data store's metadata filter, handed to the child search as `filters`. Defaults "
                                "to None: no filter."),
             top_k_param().doc("The most child chunks the child search returns, handed to the child store as "
                               "QueryOptions(limit=top_k); the result is cut by parent_top_k alone. Defaults to None: "
                               "the child store's default limit."),
             threshold_param().doc("The lowest child score kept, inclusive; a child without a score is dropped, and "
                                   "parents are never compared. Defaults to None: every child found."),
             vx::kwargs("kwargs").ann("Any").doc("Handed unchanged to the child search call, not to the parent fetch."),
             vx::returns("list[Chunk]")},
            retrieve_single,
            "Search the children for one query, threshold them, and put each found parent in the place of "
            "its first child; a chunk found both as a hit and as a parent comes once, at its first place.")
        .def("_extract_parent_ids",
             {"self", vx::arg("child_chunks").ann("list[Chunk]"), vx::returns("tuple[list[str | None], set[str]]")},
             extract_parent_ids)
        .def("_retrieve_parent_chunks_map",
             {"self", vx::arg("parent_ids").ann("set[str]"), vx::returns("dict[str, Chunk]")},
             retrieve_parent_chunks_map)
        .def(
            "_build_result_chunks",
            {"self", vx::arg("child_chunks").ann("list[Chunk]"), vx::arg("parent_ids_in_order").ann("list[str | None]"),
             vx::arg("parent_chunk_map").ann("dict[str, Chunk]"), vx::returns("list[Chunk]")},
            build_result_chunks)
        .def("_is_valid_parent_id", {"self", vx::arg("parent_id").ann("Any"), vx::returns("bool")}, is_valid_parent_id);
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("VectorRetriever")));
}
