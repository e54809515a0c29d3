// Reranking by the rerank route of a Text Embeddings Inference server: one
// POST per call, the caller's chunks returned in the server's order, every
// failure turned into one coded error or, on request, the input order.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], url = a["url"], username = a["username"], password = a["password"],
               api_key = a["api_key"];
    nb::str suffix("/rerank");
    nb::object normalised = nb::borrow(url);
    if (!vx::truthy(vx::Call().arg(suffix).method(url, "endswith")))
        normalised = vx::Call().arg(nb::str("/")).method(url, "rstrip") + suffix;
    vx::setattr(self, "url", normalised);
    bool basic = vx::truthy(username) || vx::truthy(password);
    bool bearer = vx::truthy(api_key);
    // The HTTP client refuses a request that carries both, so every call would fail.
    if (basic && bearer)
        vx::raise(vx::Coded::Value,
                  "Basic credentials and an API key cannot be used together. Pass either username and password or "
                  "api_key, then retry.");
    nb::dict auth_kwargs;
    vx::setattr(self, "auth_kwargs", auth_kwargs);
    if (basic) {
        nb::str empty("");
        auth_kwargs["auth"] = vx::Call()
                                  .arg(vx::truthy(username) ? nb::borrow(username) : nb::object(empty))
                                  .arg(vx::truthy(password) ? nb::borrow(password) : nb::object(empty))(
                                      vx::getattr(globals["aiohttp"], "BasicAuth"));
    }
    if (bearer) {
        nb::dict headers;
        headers["Authorization"] = vx::message({"Bearer ", api_key});
        auth_kwargs["headers"] = headers;
    }
    vx::setattr(self, "timeout", a["timeout"]);
    vx::setattr(self, "fallback_to_original", a["fallback_to_original"]);
    vx::setattr(self, "_logger",
                vx::get_logger(vx::getattr(self.type(), "__name__")));
    vx::setattr(self, "_session", nb::none());
    return nb::none();
}

// The POST and the reading of its answer: the caller's chunks in the server's order.
vx::Coro post_and_pick(vx::Local self, vx::Local chunks, vx::Local body) {
    vx::Local session = co_await vx::Call().method(self, "_get_session");
    vx::Local request = vx::Call()
                             .arg(vx::getattr(self, "url"))
                             .kw("json", body)
                             .extra(vx::getattr(self, "auth_kwargs"))
                             .method(session, "post");
    co_return co_await vx::async_with(request, [&](nb::object response) -> vx::Coro {
        if (vx::compare(vx::getattr(response, "status"), vx::getattr(globals["HTTPStatus"], "OK"), Py_NE))
            vx::raise(vx::Coded::Runtime,
                      "The reranker service returned an error. Check the service configuration and connection, then "
                      "retry.");
        nb::object data = co_await vx::Call().method(response, "json");
        std::vector<nb::object> indices;
        nb::str index("index");
        vx::for_each(data, [&](nb::handle entry) { indices.push_back(vx::Call().arg(index).method(entry, "get")); });
        co_return pick(chunks, indices);
    });
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    if (!vx::truthy(query))
        vx::raise(vx::Coded::Value,
                  "'TEIReranker' requires a non-empty query to rerank the chunks. Pass a non-empty query and retry.");
    if (vx::len(chunks) <= 1) co_return nb::borrow(chunks);
    vx::Local body;
    {
        nb::list texts;
        vx::for_each(chunks, [&](nb::handle chunk) { texts.append(vx::getattr(chunk, "content")); });
        nb::dict fields;
        fields["query"] = query;
        fields["texts"] = texts;
        body = fields;
    }
    vx::Outcome outcome = co_await vx::attempt(post_and_pick(nb::borrow(self), nb::borrow(chunks), body.object()));
    co_return vx::recover(outcome, [&](nb::handle error) -> nb::object {
        mask_credentials(error);
        if (vx::truthy(vx::getattr(self, "fallback_to_original"))) {
            vx::log(vx::getattr(self, "_logger"), vx::Level::Warning,
                    nb::str("Failed to rerank chunks, falling back to original chunks."));
            return nb::borrow(chunks);
        }
        vx::raise_from(vx::Coded::Runtime,
                       "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.",
                       error);
    });
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.tei_reranker", false) {
    m.attr("__doc__") = "Reranking by the rerank route of a Text Embeddings Inference server.";
    m.attr("Any") = vx::import_from("typing", "Any");
    m.attr("HTTPStatus") = vx::import_from("http", "HTTPStatus");
    m.attr("aiohttp") = vx::import("aiohttp");
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.utils", {"LoggerManager"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalRuntimeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.reranker.reranker", {"BaseReranker"});
    globals.bind(m);

    vx::ClassBody body(m, "TEIReranker",
                       "Reranks chunks with the rerank route of a Text Embeddings Inference server.\n\n"
                       "The reranker holds an HTTP session; await `close()` when done with it.");
    body.annotate("url", "str")
        .annotate("auth_kwargs", "dict[str, Any]")
        .annotate("timeout", "int")
        .annotate("fallback_to_original", "bool")
        .def("__init__",
             {"self", vx::arg("url").ann("str"), vx::arg("username", nb::none()).ann("str | None"),
              vx::arg("password", nb::none()).ann("str | None"), vx::arg("api_key", nb::none()).ann("str | None"),
              vx::arg("timeout", 10).ann("int"), vx::arg("fallback_to_original", false).ann("bool"),
              vx::returns("None")},
             init)
        .def("_get_session", {"self", vx::returns("aiohttp.ClientSession")}, get_session,
             "The open session, made anew when there is none or it was closed.")
        .def("close", {"self", vx::returns("None")}, close_session, "Close the HTTP session, if one is open.")
        .def("_rerank",
             {"self", vx::arg("chunks").ann("list[Chunk]"), vx::arg("query", nb::none()).ann("str | None"),
              vx::returns("list[Chunk]")},
             rerank, "Rerank with the server; on failure, fall back or raise one coded error.");
    vx::define_class(m, body, nb::make_tuple(globals["BaseReranker"]));
}
