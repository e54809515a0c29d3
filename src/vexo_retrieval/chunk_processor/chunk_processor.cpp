// The base of every chunk processor: one public coroutine that checks its
// input and hands it to the hook a concrete processor implements.
#include "interop/interop.hpp"
#include "vexo_retrieval/chunk_processor/common.hpp"

namespace vexo_retrieval::chunk_processor {

namespace {

constexpr const char* kModule = "vexo_retrieval.chunk_processor.chunk_processor";

vx::Globals globals;

bool is_chunk(nb::handle item, nb::handle chunk_cls) {
    // The exact class needs no trip through the metaclass's instance check.
    if (reinterpret_cast<PyObject*>(Py_TYPE(item.ptr())) == chunk_cls.ptr()) return true;
    int r = PyObject_IsInstance(item.ptr(), chunk_cls.ptr());
    if (r < 0) vx::throw_error_already_set();
    return r == 1;
}

vx::Coro process_chunks(vx::Args a) {
    nb::handle self = a[0];
    nb::handle chunks = a[1];
    {
        nb::object chunk_cls = globals["Chunk"];
        vx::for_each(chunks, [&](nb::handle item) {
            if (!is_chunk(item, chunk_cls))
                vx::raise(globals["RetrievalValueError"],
                          "All items in the chunks list must be chunks. Remove the invalid items and retry.");
        });
    }
    co_return co_await vx::getattr(self, "_process_chunks")(chunks);
}

vx::Coro abstract_process_chunks(vx::Args) {
    PyObject* exc = PyObject_CallNoArgs(globals["RetrievalNotImplementedError"].ptr());
    if (!exc) vx::throw_error_already_set();
    PyErr_SetRaisedException(exc);
    vx::throw_error_already_set();
    co_return nb::none();
}

}  // namespace

}  // namespace vexo_retrieval::chunk_processor

VX_MODULE("vexo_retrieval.chunk_processor.chunk_processor", false) {
    using namespace vexo_retrieval::chunk_processor;
    m.attr("__doc__") = "The base class of chunk processors.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "vexo_core.schema", {"Chunk", "Component", "main"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError", "RetrievalValueError"});
    globals.bind(m);

    vx::ClassBody body(kModule, "BaseChunkProcessor", "Abstract base of chunk processors.");
    nb::object process = body.function("process_chunks", {"self", "chunks"}, process_chunks,
                                       "Checks that every item is a chunk, then processes the chunks.");
    body.attr("process_chunks", vx::getattr(m, "main")(process));
    nb::object hook = body.function("_process_chunks", {"self", "chunks"}, abstract_process_chunks,
                                    "Processes the chunks; implemented by each concrete processor.");
    body.attr("_process_chunks", vx::getattr(m, "abstractmethod")(hook));
    m.attr("BaseChunkProcessor") =
        vx::make_class(body, nb::make_tuple(vx::getattr(m, "Component"), vx::getattr(m, "ABC")));
}
