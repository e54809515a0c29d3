// Merging of neighbouring chunks of one document.
//
// Recorded duplicates become chunks of their own, chunks linked by their
// previous/next ids are grouped and laid out along the links, each group
// becomes one new chunk, and merged chunks whose content larger ones already
// carry are dropped.
//
// Every step is a method that a subclass may override. While none is
// overridden, `_process_chunks` runs the whole road in one pass over dense
// integer ids (grouping and ordering in the core); otherwise it calls the
// methods one by one, each looked up on the instance. Both roads give the
// same chunks.
//
// The caller's chunks are never changed: a chunk that carries a duplicates
// record is stood in for by a copy without it.
#include <optional>
#include <ranges>
#include <vector>

#include "core/chains.hpp"
#include "interop/interop.hpp"
#include "interop/keys.hpp"
#include "vexo_retrieval/chunk_processor/params.hpp"
#include "vexo_retrieval/chunk_processor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::chunk_processor::texts;

vx::Globals globals;

using vexo::core::no_id;
using vexo::core::Side;

// The methods as defined here, to tell them from overrides.
enum Method {
    kFlatten,
    kGather,
    kMerge,
    kSort,
    kRemoveCovered,
    kProcessAdjacent,
    kAdjacentIds,
    kAdjacentId,
    kMethodCount
};
constexpr vx::Name kMethodNames[kMethodCount] = {
    "_flatten_dupe_chunks",   "_gather_chunk_group",     "_merge_chunk_group",      "_sort_chunk_group",
    "_remove_covered_chunks", "_process_adjacent_chunk", "_get_adjacent_chunk_ids", "_get_adjacent_chunk_id",
};
vx::Kept own_methods[kMethodCount];

// Whether self.<method> is still the one defined here, not an override of a
// subclass or an attribute set on the instance.
bool own(nb::handle self, Method h) { return vx::Hook(self, kMethodNames[h], own_methods[h]).own(); }

void call_method(nb::handle obj, vx::Name name, nb::handle arg) { vx::Call().arg(arg).method(obj, name); }

// --- stage 1: duplicates back into chunks -------------------------------------

// A chunk of the flattened list and the three fields that merging reads.
struct Member {
    nb::object chunk;  // empty for a stand-in that only the one-pass road uses
    nb::object id;
    nb::object content;
    nb::object metadata;

    static Member of(nb::handle chunk) {
        return {nb::borrow(chunk), vx::getattr(chunk, "id"), vx::getattr(chunk, "content"),
                vx::getattr(chunk, "metadata")};
    }
};

struct Flattened {
    std::vector<Member> members;                       // each input chunk after its duplicates' chunks
    std::vector<std::vector<nb::object>> dupe_groups;  // per input chunk: its id, then its duplicates' ids
};

// The chunk's metadata less its duplicates record, as a new dictionary.
nb::object without_record(nb::handle metadata, nb::handle dupes_key) {
    nb::dict meta = vx::new_dict();
    meta.update(metadata);
    nb::del(meta[dupes_key]);
    return meta;
}

// What stands in for a chunk that carries a record: a copy of it (same class
// and fields) with that metadata, or only the fields, which is all the
// one-pass road reads.
enum class StandIn { Copy, FieldsOnly };

template <class OnMember>
Flattened flatten(nb::handle chunks, StandIn stand_ins, OnMember&& on_member) {
    Flattened f;
    nb::object dupes_key = globals["DUPES_METADATA"];
    nb::object chunk_cls = globals["Chunk"];
    vx::for_each(chunks, [&](nb::handle chunk) {
        nb::object id = vx::getattr(chunk, "id");
        std::vector<nb::object> group{id};
        nb::object metadata = vx::getattr(chunk, "metadata");
        if (!vx::contains(metadata, dupes_key)) {
            f.members.push_back({nb::borrow(chunk), id, vx::getattr(chunk, "content"), metadata});
            on_member(f.members.back());
            f.dupe_groups.push_back(std::move(group));
            return;
        }
        nb::object content = vx::getattr(chunk, "content");
        vx::for_each_item(vx::getitem(metadata, dupes_key), [&](nb::handle member_id, nb::handle member_metadata) {
            f.members.push_back(Member::of(
                vx::Call().kw("id", member_id).kw("content", content).kw("metadata", member_metadata)(chunk_cls)));
            on_member(f.members.back());
            group.push_back(nb::borrow(member_id));
        });
        nb::object rest = without_record(metadata, dupes_key);
        nb::object stand_in;
        if (stand_ins == StandIn::Copy) {
            nb::dict update = vx::new_dict();
            update["metadata"] = rest;
            stand_in = vx::Call().kw("update", update).method(chunk, "model_copy");
        }
        f.members.push_back({stand_in, id, content, rest});
        on_member(f.members.back());
        f.dupe_groups.push_back(std::move(group));
    });
    return f;
}

nb::object flatten_dupe_chunks(vx::Args& a) {
    Flattened f = flatten(a["chunks"], StandIn::Copy, [](const Member&) {});
    std::vector<nb::object> groups, chunks;
    groups.reserve(f.dupe_groups.size());
    for (const auto& group : f.dupe_groups) groups.push_back(vx::to_list(group));
    chunks.reserve(f.members.size());
    for (const Member& m : f.members) chunks.push_back(m.chunk);
    return nb::make_tuple(vx::to_list(chunks), vx::to_list(groups));
}

// --- neighbour ids ---------------------------------------------------------------

nb::object get_adjacent_chunk_id(vx::Args& a) {
    nb::handle self = a["self"];
    nb::object key = vx::truthy(a["is_prev"]) ? vx::getattr(self, "prev_chunk_id_metadata")
                                              : vx::getattr(self, "next_chunk_id_metadata");
    return vx::get(vx::getattr(a["chunk"], "metadata"), key, globals["NULL_CHUNK_ID"]);
}

// self._get_adjacent_chunk_id(chunk), or (chunk, False) for the next side.
nb::object call_adjacent_id(nb::handle self, nb::handle chunk, Side side) {
    nb::object fn = vx::getattr(self, "_get_adjacent_chunk_id");
    if (side == Side::Prev) return vx::call1(fn, chunk);
    return vx::Call().arg(chunk).arg(Py_False)(fn);
}

nb::object get_adjacent_chunk_ids(vx::Args& a) {
    nb::handle self = a["self"], chunk = a["chunk"];
    nb::object prev = call_adjacent_id(self, chunk, Side::Prev);
    nb::object next = call_adjacent_id(self, chunk, Side::Next);
    nb::set ids = vx::new_set();
    ids.add(prev);
    ids.add(next);
    return ids;
}

// --- stage 2: gathering ------------------------------------------------------------

// Breadth first from the starting chunk; each member's previous id is looked
// at before its next id, so members come in a fixed order.
nb::object gather_chunk_group(vx::Args& a) {
    nb::handle self = a["self"], start = a["starting_chunk"], chunk_map = a["chunk_map"],
               processed = a["processed_ids"];
    nb::object null_id = globals["NULL_CHUNK_ID"];
    call_method(processed, "add", vx::getattr(start, "id"));
    nb::list group = vx::new_list();
    group.append(start);
    const bool own_pair = own(self, kAdjacentIds);
    auto visit = [&](nb::handle id) {
        if (vx::compare(id, null_id, Py_EQ) || vx::contains(processed, id) || !vx::contains(chunk_map, id)) return;
        nb::object member = vx::getitem(chunk_map, id);
        call_method(processed, "add", id);
        group.append(member);
    };
    for (std::size_t head = 0; head < static_cast<std::size_t>(PyList_GET_SIZE(group.ptr())); ++head) {
        nb::object member = nb::borrow(PyList_GET_ITEM(group.ptr(), static_cast<Py_ssize_t>(head)));
        if (own_pair) {
            nb::object prev = call_adjacent_id(self, member, Side::Prev);
            nb::object next = call_adjacent_id(self, member, Side::Next);
            visit(prev);
            visit(next);
        } else {
            vx::for_each(vx::Call().arg(member).method(self, "_get_adjacent_chunk_ids"), visit);
        }
    }
    return group;
}

// --- stages 3 and 4: ordering and merging ---------------------------------------------

nb::object process_adjacent_chunk(vx::Args& a) {
    nb::handle self = a["self"], remaining = a["remaining_ids"], sorted = a["sorted_chunks"],
               chunk_map = a["chunk_map"], target = a["target_id"], is_prev_value = a["is_prev"];
    nb::object null_id = globals["NULL_CHUNK_ID"];
    if (vx::compare(target, null_id, Py_EQ) || !vx::contains(remaining, target))
        return nb::make_tuple(remaining, sorted, null_id);
    nb::object chunk = vx::getitem(chunk_map, target);
    call_method(remaining, "remove", target);
    const bool is_prev = vx::truthy(is_prev_value);
    if (is_prev) call_method(sorted, "appendleft", chunk);
    else call_method(sorted, "append", chunk);
    nb::object next = vx::Call().arg(chunk).arg(is_prev_value).method(self, "_get_adjacent_chunk_id");
    return nb::make_tuple(remaining, sorted, next);
}

// Lays out a group's members in chains, every step taken by the instance's
// _process_adjacent_chunk.
struct ChainWalker {
    nb::handle self;
    nb::handle chunk_map;
    nb::object deque = globals["deque"];
    nb::object step = vx::getattr(self, "_process_adjacent_chunk");

    // One chain from `seed`, as a deque: the previous ids walked from it (the
    // farthest first), the seed, its next ids. `remaining` becomes the set the
    // steps hand back.
    nb::object walk(nb::handle seed, nb::object& remaining) const {
        call_method(remaining, "remove", vx::getattr(seed, "id"));
        nb::object to_prev = call_adjacent_id(self, seed, Side::Prev);
        nb::object to_next = call_adjacent_id(self, seed, Side::Next);
        nb::object chain = vx::call1(deque, nb::make_tuple(seed));
        for (;;) {
            Py_ssize_t before = vx::len(remaining);
            if (before == 0) break;
            std::vector<nb::object> r = vx::unpack(step(remaining, chain, chunk_map, to_prev), 3);
            remaining = r[0], chain = r[1], to_prev = r[2];
            r = vx::unpack(step(remaining, chain, chunk_map, to_next, false), 3);
            remaining = r[0], chain = r[1], to_next = r[2];
            // A pass that places nothing means both walks have ended.
            if (vx::len(remaining) == before) break;
        }
        return chain;
    }
};

nb::object sort_chunk_group(vx::Args& a) {
    nb::handle self = a["self"];
    std::vector<nb::object> members = vx::to_vector(a["chunk_group"]);
    nb::list out = vx::new_list();
    if (members.empty()) return out;
    nb::dict chunk_map = vx::new_dict();
    for (const nb::object& m : members) chunk_map[vx::getattr(m, "id")] = m;
    nb::object remaining = nb::set(chunk_map);

    const ChainWalker walker{self, chunk_map};
    nb::object seed = members.front();
    std::size_t cursor = 0;
    for (;;) {
        vx::for_each(walker.walk(seed, remaining), [&](nb::handle c) { out.append(c); });
        if (vx::len(remaining) == 0) break;
        // Links that run one way only leave members no walk reached: the
        // earliest of them seeds a further chain, so each is placed once.
        while (cursor < members.size() && !vx::contains(remaining, vx::getattr(members[cursor], "id"))) ++cursor;
        if (cursor == members.size()) break;  // what is left names no member
        seed = vx::getitem(chunk_map, vx::getattr(members[cursor], "id"));
    }
    return out;
}

// A new list of one field of the members.
template <class Field>
nb::object field_list(const std::vector<const Member*>& members, Field field) {
    return vx::to_list(members | std::views::transform([&](const Member* m) { return nb::handle(m->*field); }));
}

// One new chunk from the members in link order.
nb::object build_merged(nb::handle self, const std::vector<const Member*>& ordered) {
    nb::object ids = field_list(ordered, &Member::id);
    nb::object merged_id = vx::call1(vx::getattr(self, "id_merger_func"), ids);
    nb::object merged_content =
        vx::call1(vx::getattr(self, "content_merger_func"), field_list(ordered, &Member::content));
    nb::object merged_meta =
        vx::call1(vx::getattr(vx::getattr(self, "metadata_merger"), "merge"), field_list(ordered, &Member::metadata));
    merged_meta[globals["MERGED_IDS_METADATA"]] = ids;
    return vx::Call().kw("id", merged_id).kw("content", merged_content).kw("metadata", merged_meta)(globals["Chunk"]);
}

nb::object merge_chunk_group(vx::Args& a) {
    std::vector<Member> members;
    nb::handle self = a["self"];
    vx::for_each(vx::Call().arg(a["chunk_group"]).method(self, "_sort_chunk_group"),
                 [&](nb::handle c) { members.push_back(Member::of(c)); });
    std::vector<const Member*> ordered;
    for (const Member& m : members) ordered.push_back(&m);
    return build_merged(self, ordered);
}

// --- stage 5: covered merged chunks ---------------------------------------------------

// Each merged chunk is kept or dropped on its own, and each duplicate group
// is covered on its own: neither is keyed by a joined id string, which chunk
// ids containing "-" could make collide.
nb::object remove_covered(const std::vector<nb::object>& merged, const std::vector<std::vector<nb::object>>& groups) {
    vx::KeyTable table;
    vexo::core::IndexLists merged_ids;
    vexo::core::IndexLists dupe_groups;
    nb::object key = globals["MERGED_IDS_METADATA"];
    nb::object none = nb::none();
    for (const nb::object& chunk : merged) {
        nb::object ids = vx::get(vx::getattr(chunk, "metadata"), key, none);
        vx::len(ids);  // chunks are ranked by len(merged_ids): one without it is a type error
        vx::for_each(ids,
                     [&](nb::handle id) { merged_ids.push(static_cast<std::uint32_t>(table.intern(id.ptr()).index)); });
        merged_ids.close_list();
    }
    for (const auto& group : groups) {
        for (const nb::object& id : group) dupe_groups.push(static_cast<std::uint32_t>(table.intern(id.ptr()).index));
        dupe_groups.close_list();
    }
    const std::vector<std::uint32_t> kept =
        vexo::core::retained_merged_chunks(merged_ids, dupe_groups, {}, table.size());
    nb::list out = vx::new_list();
    for (const std::uint32_t k : kept) out.append(merged[k]);
    return out;
}

nb::object remove_covered_chunks(vx::Args& a) {
    std::vector<nb::object> merged = vx::to_vector(a["chunks"]);
    std::vector<std::vector<nb::object>> groups;
    vx::for_each(a["dupe_groups"], [&](nb::handle g) { groups.push_back(vx::to_vector(g)); });
    return remove_covered(merged, groups);
}

// --- the whole road ------------------------------------------------------------------------

// Method by method, each looked up on the instance.
nb::object process_by_methods(nb::handle self, nb::handle chunks) {
    std::vector<nb::object> pair = vx::unpack(vx::Call().arg(chunks).method(self, "_flatten_dupe_chunks"), 2);
    nb::object& flattened = pair[0];
    nb::object& dupe_groups = pair[1];
    std::vector<nb::object> flat = vx::to_vector(flattened);
    nb::dict chunk_map = vx::new_dict();
    for (const nb::object& c : flat) chunk_map[vx::getattr(c, "id")] = c;
    nb::set processed = vx::new_set();
    nb::list merged = vx::new_list();
    nb::object gather = vx::getattr(self, "_gather_chunk_group");
    nb::object merge = vx::getattr(self, "_merge_chunk_group");
    for (const nb::object& c : flat) {
        if (vx::contains(processed, vx::getattr(c, "id"))) continue;
        merged.append(merge(gather(c, chunk_map, processed)));
    }
    return vx::Call().arg(merged).arg(dupe_groups).method(self, "_remove_covered_chunks");
}

// Whether an error met while hashing or comparing ids and neighbour values
// hands the call over to the method-by-method road: an ordinary failure of a
// value's own hash or ==, whose effect depends on whether the rule ever
// reaches that value. Anything else (an interrupt, an exit, memory running
// out) is not about the values and goes to the caller at once.
bool hands_over(const vx::Outcome& failed) {
    return failed.matches(PyExc_Exception) && !failed.matches(PyExc_MemoryError);
}

// A neighbour value is no neighbour when it equals NULL_CHUNK_ID, by the same
// == that the method-by-method road applies (exact strings without host code).
bool is_null_id(nb::handle value, nb::handle null_id) {
    if (value.ptr() == null_id.ptr()) return true;
    if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_CheckExact(null_id.ptr()))
        return PyUnicode_Compare(value.ptr(), null_id.ptr()) == 0;
    return vx::compare(value, null_id, Py_EQ);
}

// A neighbour value read from a chunk, hashed for the lookup of the chunk it
// names; empty: no neighbour.
struct Link {
    nb::object value;
    Py_hash_t hash = 0;
};

// The flattened chunks as the core reads them: each one's interned id, and its
// two neighbour values, the previous one first.
struct LinkTable {
    vx::KeyTable ids;
    std::vector<std::uint32_t> id_of;
    std::vector<Link> links;
};

// Flattens the chunks and, while each one's objects are at hand, interns its
// id and reads its neighbour values. Reading a value is the same call on both
// roads, so its errors go to the caller; a failure to hash an id or a value
// sends the call down the other road (see hands_over), and gives nothing.
std::optional<Flattened> read_links(nb::handle self, nb::handle chunks, LinkTable& table) {
    nb::object prev_key = vx::getattr(self, "prev_chunk_id_metadata");
    nb::object next_key = vx::getattr(self, "next_chunk_id_metadata");
    nb::object null_id = globals["NULL_CHUNK_ID"];
    auto link = [&](nb::object value) -> Link {
        if (is_null_id(value, null_id)) return {};
        Py_hash_t h = nb::hash(value);
        return {std::move(value), h};
    };
    bool unreadable = false;
    Flattened f = flatten(chunks, StandIn::FieldsOnly, [&](const Member& m) {
        if (unreadable) return;
        nb::object prev = vx::get(m.metadata, prev_key, null_id);
        nb::object next = vx::get(m.metadata, next_key, null_id);
        vx::Outcome linked = vx::attempt([&] {
            table.id_of.push_back(static_cast<std::uint32_t>(table.ids.intern(m.id.ptr()).index));
            table.links.push_back(link(std::move(prev)));
            table.links.push_back(link(std::move(next)));
        });
        if (linked) return;
        if (!hands_over(linked)) linked.rethrow();
        unreadable = true;
    });
    if (unreadable) return std::nullopt;
    return f;
}

// The chunks as the core groups them: each neighbour value resolved to the
// interned id it names, or no_id. Nothing when comparing a value with an id
// fails (see hands_over).
std::optional<std::vector<vexo::core::LinkedItem>> resolve_links(const LinkTable& table) {
    const std::size_t n = table.id_of.size();
    if (n >= no_id) vx::raise(PyExc_OverflowError, vx::message(texts::kTooManyChunks));
    auto target = [&](const Link& l) -> std::uint32_t {
        if (!l.value.is_valid()) return no_id;
        const std::size_t found = table.ids.find(l.value.ptr(), l.hash);
        return found == vx::KeyTable::npos ? no_id : static_cast<std::uint32_t>(found);
    };
    std::vector<vexo::core::LinkedItem> items(n);
    vx::Outcome resolved = vx::attempt([&] {
        for (std::size_t i = 0; i < n; ++i)
            items[i] = {table.id_of[i], target(table.links[2 * i]), target(table.links[2 * i + 1])};
    });
    if (resolved) return items;
    if (!hands_over(resolved)) resolved.rethrow();
    return std::nullopt;
}

// One new chunk per group, in group order; each group lists positions of
// flattened chunks in link order.
std::vector<nb::object> merge_groups(nb::handle self, const Flattened& f, const vexo::core::IndexLists& groups) {
    std::vector<nb::object> merged;
    merged.reserve(groups.size());
    std::vector<const Member*> ordered;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        ordered.clear();
        for (const std::uint32_t pos : groups[g]) ordered.push_back(&f.members[pos]);
        merged.push_back(build_merged(self, ordered));
    }
    return merged;
}

// The same road in one pass over interned ids. Returns an empty object when an
// id or a neighbour value cannot be hashed or compared: whether that is an
// error depends on whether the value is ever reached, which only the
// method-by-method road can tell.
nb::object process_at_once(nb::handle self, nb::handle chunks) {
    LinkTable table;
    std::optional<Flattened> f = read_links(self, chunks, table);
    if (!f) return nb::object();
    std::optional<std::vector<vexo::core::LinkedItem>> items = resolve_links(table);
    if (!items) return nb::object();
    return remove_covered(merge_groups(self, *f, vexo::core::group_linked_items(*items)), f->dupe_groups);
}

nb::object process(nb::handle self, nb::handle chunks) {
    bool all_own = true;
    for (int h = 0; h < kMethodCount && all_own; ++h) all_own = own(self, static_cast<Method>(h));
    if (!all_own) return process_by_methods(self, chunks);
    // The one-pass road reads every chunk before it may hand over to the other.
    nb::object once = vexo_retrieval::chunk_processor::read_once(chunks);
    nb::object result = process_at_once(self, once);
    return result.is_valid() ? result : process_by_methods(self, once);
}

vx::Coro process_chunks(vx::Args a) { co_return process(a["self"], a["chunks"]); }

// --- construction --------------------------------------------------------------------------

// A new metadata merger whose neighbour rules follow the processor's keys, so
// that a merged chunk's neighbour ids are read from where they are stored.
nb::object default_metadata_merger(nb::handle prev_key, nb::handle next_key) {
    nb::object cls = globals["ChunkMetadataMerger"];
    nb::object keys = globals["DefaultChunkMetadata"];
    if (vx::compare(prev_key, vx::getattr(keys, "PREV_CHUNK_ID"), Py_EQ) &&
        vx::compare(next_key, vx::getattr(keys, "NEXT_CHUNK_ID"), Py_EQ))
        return cls();
    nb::dict rules = vx::new_dict();
    rules[prev_key] = globals["pick_first"];
    rules[next_key] = globals["pick_last"];
    return vx::call1(cls, rules);
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], prev_key = a["prev_chunk_id_metadata"], next_key = a["next_chunk_id_metadata"];
    vx::setattr(self, "prev_chunk_id_metadata", prev_key);
    vx::setattr(self, "next_chunk_id_metadata", next_key);
    vx::setattr(self, "id_merger_func", a["id_merger_func"]);
    vx::setattr(self, "content_merger_func", a["content_merger_func"]);
    nb::object metadata_merger = a["metadata_merger"];
    if (!vx::truthy(metadata_merger)) metadata_merger = default_metadata_merger(prev_key, next_key);
    vx::setattr(self, "metadata_merger", metadata_merger);
    return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.chunk_processor.merging_chunk_processor") {
    using vexo_retrieval::chunk_processor::hook_chunks_param;
    m.attr("__doc__") = "Merging of neighbouring chunks of one document into one chunk.";
    vx::reexport(m, "collections", {"deque"});
    vx::reexport(m, "typing", {"Callable"});
    vx::reexport(m, "vexo_core.constants", {"DefaultChunkMetadata"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_retrieval.chunk_processor.chunk_processor", {"BaseChunkProcessor"});
    vx::reexport(m, "vexo_retrieval.chunk_processor.chunk_metadata_merger", {"ChunkMetadataMerger"});
    vx::reexport(m, "vexo_retrieval.chunk_processor.mergers",
                 {"concatenate", "merge_overlapping_strings", "pick_first", "pick_last"});
    vx::reexport(m, "vexo_retrieval.constants", {"DUPES_METADATA", "MERGED_IDS_METADATA"});
    m.attr("NULL_CHUNK_ID") = "-";
    globals.bind(m);
    nb::object keys = m.attr("DefaultChunkMetadata");

    // Defaults are made once, when the module loads, and shared by every processor.
    nb::object id_merger = vx::call1(m.attr("concatenate"), nb::str("-"));
    nb::object content_merger = vx::call1(m.attr("merge_overlapping_strings"), nb::str("\n"));

    // The parameters that several steps share.
    auto chunk_param = [] { return vx::arg("chunk").ann("Chunk").doc("The chunk whose neighbour ids are read."); };
    auto chunk_group_param = [] {
        return vx::arg("chunk_group")
            .ann("list[Chunk]")
            .doc("A group as _gather_chunk_group returns it, the chunk that started it first.");
    };
    auto chunk_map_param = [] { return vx::arg("chunk_map").ann("dict[str, Chunk]").doc("The chunk each id names."); };
    auto is_prev_param = [] {
        return vx::arg("is_prev", true)
            .ann("bool")
            .doc("True (the default) for the previous side, false for the next side.");
    };

    vx::ClassBody body(m, "MergingChunkProcessor",
                       "Merges chunks linked by their previous and next chunk ids into one chunk per group.\n\n"
                       "Every chunk `process_chunks` returns is new, a group of one included, with only id, content "
                       "and metadata: retrieval scores do not survive. The caller's chunks are not changed.");
    body.annotate("prev_chunk_id_metadata", "str")
        .annotate("next_chunk_id_metadata", "str")
        .annotate("id_merger_func", "Callable[[list[str]], str]")
        .annotate("content_merger_func", "Callable[[list[str]], str]")
        .annotate("metadata_merger", "ChunkMetadataMerger");
    body.def("__init__",
             {"self",
              vx::arg("prev_chunk_id_metadata", vx::getattr(keys, "PREV_CHUNK_ID"))
                  .ann("str")
                  .doc("The metadata key under which a chunk holds its previous neighbour's id; a chunk without "
                       "it has none. Defaults to the core library's DefaultChunkMetadata.PREV_CHUNK_ID."),
              vx::arg("next_chunk_id_metadata", vx::getattr(keys, "NEXT_CHUNK_ID"))
                  .ann("str")
                  .doc("The metadata key under which a chunk holds its next neighbour's id; a chunk without it "
                       "has none. Defaults to the core library's DefaultChunkMetadata.NEXT_CHUNK_ID."),
              vx::arg("id_merger_func", id_merger)
                  .ann("Callable[[list[str]], str]")
                  .doc("Makes a merged chunk's id from its members' ids, in link order. Defaults to one "
                       "concatenate(\"-\") function shared by every processor: the ids joined by \"-\", so a group "
                       "of one keeps its id."),
              vx::arg("content_merger_func", content_merger)
                  .ann("Callable[[list[str]], str]")
                  .doc("Makes a merged chunk's content from its members' contents, in link order. Defaults to "
                       "one merge_overlapping_strings(\"\\n\") function shared by every processor: shared leading "
                       "lines and the overlaps between neighbours kept once, the pieces stripped and joined by "
                       "line feeds."),
              vx::arg("metadata_merger", nb::none())
                  .ann("ChunkMetadataMerger | None")
                  .doc("Its merge() makes a merged chunk's metadata from its members' metadata, in link order; "
                       "\"merged_ids\" is then set to the members' ids. Defaults to None, as does any false value: "
                       "a new ChunkMetadataMerger for this processor whose previous-id key takes the first "
                       "member's value and whose next-id key takes the last one's."),
              vx::returns("None")},
             init, "Merge chunks linked through the two neighbour-id keys, with these merger functions.")
        .def("_process_chunks",
             {"self", hook_chunks_param(),
              vx::returns("list[Chunk]")
                  .doc("New chunks, one per group in the order the groups start, each with only id, content and "
                       "metadata (no score); the caller's chunks are not changed.")},
             process_chunks,
             "The merged chunks: one per group of linked chunks, less those other merged chunks cover.");
    struct Def {
        Method method;  // named in kMethodNames
        std::vector<vx::Param> params;
        vx::SyncImpl impl;
        const char* doc;
    };
    const Def defs[] = {
        {kFlatten,
         {"self", vx::arg("chunks").ann("list[Chunk]").doc("The chunks, some with a \"dupes\" record."),
          vx::returns("tuple[list[Chunk], list[list[str]]]")},
         flatten_dupe_chunks,
         "The chunks with their recorded duplicates as chunks of their own, and the duplicate groups."},
        {kGather,
         {"self", vx::arg("starting_chunk").ann("Chunk").doc("The chunk that starts the group."), chunk_map_param(),
          vx::arg("processed_ids")
              .ann("set[str]")
              .doc("The ids already in a group, this one's added in place; a chunk whose id is there is not taken."),
          vx::returns("list[Chunk]")},
         gather_chunk_group,
         "The starting chunk and every unclaimed chunk its links reach."},
        {kMerge, {"self", chunk_group_param(), vx::returns("Chunk")}, merge_chunk_group, "One new chunk from a group."},
        {kSort,
         {"self", chunk_group_param(), vx::returns("list[Chunk]")},
         sort_chunk_group,
         "The group's members in link order."},
        {kRemoveCovered,
         {"self",
          vx::arg("chunks").ann("list[Chunk]").doc("The merged chunks, in merged order, each with \"merged_ids\"."),
          vx::arg("dupe_groups")
              .ann("list[list[str]]")
              .doc("Per original chunk: its id, then the ids of the duplicates folded into it."),
          vx::returns("list[Chunk]")},
         remove_covered_chunks,
         "The merged chunks whose content no larger merged chunk already carries."},
        {kProcessAdjacent,
         {"self", vx::arg("remaining_ids").ann("set[str]").doc("The ids not yet placed; changed in place."),
          vx::arg("sorted_chunks").ann("deque[Chunk]").doc("The chain so far; changed in place."), chunk_map_param(),
          vx::arg("target_id").ann("str | None").doc("The id the walk reached; \"-\" ends it."), is_prev_param(),
          vx::returns("tuple[set[str], deque[Chunk], str | None]")},
         process_adjacent_chunk,
         "Places the chunk a walk reaches and gives the walk's next target."},
        {kAdjacentIds,
         {"self", chunk_param(), vx::returns("set[str | None]")},
         get_adjacent_chunk_ids,
         "The chunk's previous and next ids, as a set."},
        {kAdjacentId,
         {"self", chunk_param(), is_prev_param(), vx::returns("str | None")},
         get_adjacent_chunk_id,
         "The chunk's previous id, or its next id; \"-\" when absent."},
    };
    for (const Def& d : defs) {
        const char* name = kMethodNames[d.method].c_str();
        body.def(name, d.params, d.impl, d.doc);
        own_methods[d.method] = vx::getitem(body.ns(), nb::str(name));
    }
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseChunkProcessor")));
}
