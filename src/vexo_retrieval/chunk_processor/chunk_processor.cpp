// The base of every chunk processor: one public coroutine that checks its
// input and hands it to the hook a concrete processor implements.
#include "interop/interop.hpp"
#include "vexo_retrieval/chunk_processor/params.hpp"
#include "vexo_retrieval/chunk_processor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::chunk_processor::texts;

vx::Globals globals;

bool is_chunk(nb::handle item, nb::handle chunk_cls) {
    // The exact class needs no trip through the metaclass's instance check.
    return item.type().is(chunk_cls) || vx::isinstance(item, chunk_cls);
}

vx::Coro process_chunks(vx::Args a) {
    nb::handle chunks = a["chunks"];
    // An iterator (a generator, say) is spent by the check, and would reach the
    // hook empty: its items go to the hook in a new list instead.
    const bool one_shot = vx::is_iterator(chunks);
    vx::Local handed = nb::borrow(chunks);
    {
        nb::object chunk_cls = globals["Chunk"];
        nb::list items = vx::new_list();
        vx::for_each(chunks, [&](nb::handle item) {
            if (!is_chunk(item, chunk_cls)) vx::raise(vx::Coded::Value, vx::message(texts::kNotChunks));
            if (one_shot) items.append(item);
        });
        if (one_shot) handed = items;
    }
    co_return co_await vx::Call().arg(handed).method(a["self"], "_process_chunks");
}

vx::Coro abstract_process_chunks(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.chunk_processor.chunk_processor") {
    m.attr("__doc__") = "The base class of chunk processors.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "vexo_core.schema", {"Chunk", "Component", "main"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError", "RetrievalValueError"});
    globals.bind(m);

    using vexo_retrieval::chunk_processor::hook_chunks_param;
    vx::ClassBody body(m, "BaseChunkProcessor", "Abstract base of chunk processors.");
    body.def("process_chunks",
             {"self",
              vx::arg("chunks")
                  .ann("list[Chunk]")
                  .doc("The chunks to process, as retrieval or reranking returned them. Any iterable whose items are "
                       "all Chunk instances (subclasses included) passes and is handed on as it is, not copied, "
                       "except an iterator (a generator, say), whose items are handed on in a new list; an empty "
                       "list is processed like any other. The first item that is not a Chunk raises "
                       "RetrievalValueError before any work is done."),
              vx::returns("list[Chunk]").doc("What the processor's `_process_chunks` returns, unchanged.")},
             process_chunks, "Checks that every item is a chunk, then processes the chunks.")
        .decorate("process_chunks", m.attr("main"))
        .def("_process_chunks", {"self", hook_chunks_param(), vx::returns("list[Chunk]")}, abstract_process_chunks,
             "Processes the chunks; implemented by each concrete processor.\n\n"
             "This base implementation raises RetrievalNotImplementedError.")
        .decorate("_process_chunks", m.attr("abstractmethod"));
    vx::define_class(m, body, nb::make_tuple(m.attr("Component"), m.attr("ABC")));
}
