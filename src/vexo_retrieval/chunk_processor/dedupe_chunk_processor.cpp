// Duplicate removal: the first chunk to carry an id owns it, and a chunk with
// a new id whose content was already seen is folded into the chunk that first
// had that content, its id and metadata recorded under "dupes".
//
// Contents are compared by the SHA-256 digest of their UTF-8 form, computed
// here without building the encoded bytes for the host.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/intern_table.hpp"
#include "core/sha256.hpp"
#include "interop/interop.hpp"
#include "interop/keys.hpp"
#include "vexo_retrieval/chunk_processor/params.hpp"

namespace {

namespace nb = nanobind;

vx::Globals globals;

using vexo::core::Sha256Digest;

// The UTF-8 form of a code-point sequence, into `out`; false when it holds a
// surrogate, which strict UTF-8 refuses.
template <class Unit>
bool encode_utf8(const Unit* p, std::size_t n, std::string& out) {
    out.clear();
    out.reserve(n * sizeof(Unit) + n / 2);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return false;
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// SHA-256 of content.encode("utf-8"), with the host's errors for content
// that has no such form.
Sha256Digest content_digest(nb::handle content, std::string& scratch) {
    PyObject* s = content.ptr();
    if (PyUnicode_CheckExact(s)) {
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
        const void* data = PyUnicode_DATA(s);
        if (PyUnicode_IS_ASCII(s)) return vexo::core::sha256({static_cast<const char*>(data), n});
        bool ok = true;
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: ok = encode_utf8(static_cast<const Py_UCS1*>(data), n, scratch); break;
            case PyUnicode_2BYTE_KIND: ok = encode_utf8(static_cast<const Py_UCS2*>(data), n, scratch); break;
            default: ok = encode_utf8(static_cast<const Py_UCS4*>(data), n, scratch); break;
        }
        if (ok) return vexo::core::sha256(scratch);
        // Let the host's encoder report the surrogate.
    }
    nb::object encoded = vx::Call().arg(nb::str("utf-8")).method(content, "encode");
    vx::Buffer bytes(encoded);
    return vexo::core::sha256(bytes.bytes());
}

struct Entry {
    nb::object chunk;   // the kept chunk: the caller's object
    nb::object record;  // the duplicates record, made at the first duplicate
};

// The kept chunk rebuilt with its duplicates record: a new plain chunk with a
// shallow copy of its metadata and "dupes" set (in place when the key was there).
nb::object with_record(const Entry& e) {
    nb::handle chunk = e.chunk;
    nb::dict meta = vx::new_dict();
    meta.update(vx::getattr(chunk, "metadata"));
    meta[globals["DUPES_METADATA"]] = e.record;
    nb::object id = vx::getattr(chunk, "id");
    nb::object content = vx::getattr(chunk, "content");
    nb::object chunk_cls = globals["Chunk"];
    // The kept chunk keeps its score: it is the chunk that was retrieved.
    nb::object score = vx::getattr(chunk, "score", nb::none());
    vx::Call call;
    call.kw("id", id).kw("content", content).kw("metadata", meta);
    if (!score.is_none()) call.kw("score", score);
    return call(chunk_cls);
}

nb::object dedupe(nb::handle chunks) {
    vx::KeyTable ids;
    vexo::core::InternTable contents;
    std::vector<Sha256Digest> digests;
    std::vector<Entry> entries;
    std::string scratch;
    // One chunk at a time, as the rule reads: id first, content only for a new id.
    vx::for_each(chunks, [&](nb::handle chunk) {
        nb::object raw_id = vx::getattr(chunk, "id");
        const vx::KeyTable::Result id = ids.intern(raw_id.ptr());
        if (!id.inserted) return;  // the id's first chunk owns it
        const Sha256Digest d = content_digest(vx::getattr(chunk, "content"), scratch);
        std::uint64_t h;
        std::memcpy(&h, d.data(), sizeof h);
        auto slot = contents.find_or_insert(h, [&](std::size_t i) { return digests[i] == d; });
        if (slot.inserted) {
            digests.push_back(d);
            entries.push_back({nb::borrow(chunk), nb::object()});
            return;
        }
        Entry& kept = entries[slot.index];
        if (!kept.record.is_valid()) kept.record = vx::new_dict();
        nb::borrow<nb::dict>(kept.record)[nb::handle(ids.key(id.index))] = vx::getattr(chunk, "metadata");
    });

    // Built before the list, since rebuilding a chunk runs host code.
    std::vector<nb::object> out;
    out.reserve(entries.size());
    for (const Entry& e : entries) out.push_back(e.record.is_valid() ? with_record(e) : e.chunk);
    return vx::to_list(out);
}

vx::Coro process_chunks(vx::Args a) { co_return dedupe(a["chunks"]); }

}  // namespace

VX_MODULE("vexo_retrieval.chunk_processor.dedupe_chunk_processor") {
    m.attr("__doc__") = "Removal of chunks with repeated ids or repeated content.";
    vx::reexport(m, "hashlib", {"sha256"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_retrieval.chunk_processor.chunk_processor", {"BaseChunkProcessor"});
    vx::reexport(m, "vexo_retrieval.constants", {"DUPES_METADATA"});
    globals.bind(m);

    vx::ClassBody body(m, "DedupeChunkProcessor",
                       "Removes chunks whose id or content an earlier chunk already has. A repeated id is "
                       "dropped unrecorded; a new id with repeated content is recorded under the \"dupes\" "
                       "metadata of the chunk that first had that content.\n\n"
                       "`process_chunks` returns a new list in order of first appearance: a kept chunk that absorbed "
                       "no duplicate is the caller's object; one that did is a new Chunk with its id, content and "
                       "score and a copy of its metadata carrying \"dupes\". The caller's chunks are not changed.");
    body.def("_process_chunks",
             {"self", vexo_retrieval::chunk_processor::hook_chunks_param(),
              vx::returns("list[Chunk]")
                  .doc("A new list, in order of first appearance: a kept chunk that absorbed no duplicate is the "
                       "caller's object; one that did is a new Chunk with its id, content and score and a copy of its "
                       "metadata whose \"dupes\" maps each duplicate's id to that duplicate's metadata.")},
             process_chunks, "The chunks unique by id and by content, in order of first appearance.");
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseChunkProcessor")));
}
