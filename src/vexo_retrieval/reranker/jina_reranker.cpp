// Reranking by the Jina AI rerank service: one POST per call through the core
// library's retry, the caller's chunks returned in the service's order, and
// on request a fallback to the input order when the call fails.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Kept cls;  // JinaReranker
vx::Globals globals;

constexpr const char* kFailed =
    "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.";

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().super_method(cls, self, "__init__");
    vx::setattr(self, "model", a["model"]);
    vx::setattr(self, "top_n", a["top_n"]);
    vx::setattr(self, "timeout", a["timeout"]);
    vx::setattr(self, "fallback_to_original", a["fallback_to_original"]);
    nb::object logger = vx::get_logger(vx::getattr(self.type(), "__name__"));
    vx::setattr(self, "_logger", logger);
    vx::setattr(self, "_session", nb::none());
    vx::Call().arg(a["api_key"]).method(self, "_validate_and_store_api_key");
    vx::log(logger, vx::Level::Info,
            vx::message({"Successfully initialized JinaReranker with model ", vx::getattr(self, "model")}));
    return nb::none();
}

nb::object validate_and_store_api_key(vx::Args& a) {
    nb::handle given = a["api_key"];
    nb::object key = vx::truthy(given) ? nb::borrow(given)
                                       : vx::Call().arg(nb::str("JINA_API_KEY")).method(vx::getattr(globals["os"], "environ"), "get");
    if (key.is_none() || !vx::truthy(vx::Call().method(key, "strip")))
        vx::raise(vx::Coded::Value,
                  "The API key is missing or empty. Provide api_key or set the JINA_API_KEY environment variable, and retry.");
    vx::setattr(a["self"], "_api_key", key);
    return nb::none();
}

nb::object build_request_payload(vx::Args& a) {
    nb::handle self = a["self"], chunks = a["chunks"];
    nb::list documents;
    vx::for_each(chunks, [&](nb::handle chunk) { documents.append(vx::getattr(chunk, "content")); });
    nb::dict payload;
    payload["model"] = vx::getattr(self, "model");
    payload["query"] = a["query"];
    payload["documents"] = documents;
    payload["return_documents"] = nb::bool_(false);
    nb::object top_n = vx::getattr(self, "top_n");
    if (!top_n.is_none()) {
        nb::int_ count(vx::len(chunks));
        payload["top_n"] = vx::compare(top_n, count, Py_LE) ? top_n : nb::object(count);
    }
    return payload;
}

nb::object build_request_headers(vx::Args& a) {
    nb::dict headers;
    headers["Content-Type"] = nb::str("application/json");
    headers["Authorization"] = vx::message({"Bearer ", vx::getattr(a["self"], "_api_key")});
    return headers;
}

vx::Coro call_jina_api_once(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local session = co_await vx::Call().method(self, "_get_session");
    vx::Local request = vx::Call()
                            .arg(globals["JINA_RERANK_API_URL"])
                             .kw("json", a["payload"])
                             .kw("headers", a["headers"])
                             .method(session, "post");
    co_return co_await vx::async_with(request, [&](nb::object response) -> vx::Coro {
        vx::Local status = vx::getattr(response, "status");
        if (vx::compare(status, vx::getattr(globals["HTTPStatus"], "OK"), Py_NE)) {
            nb::object text = co_await vx::Call().method(response, "text");
            nb::object error = vx::Call()
                                   .arg(masked_request_info(vx::getattr(response, "request_info")))
                                   .arg(vx::getattr(response, "history"))
                                   .kw("status", status)
                                   .kw("message", text)(vx::getattr(globals["aiohttp"], "ClientResponseError"));
            vx::Outcome::failure(error).rethrow();
        }
        vx::Outcome parsed = co_await vx::attempt(vx::Call().method(response, "json"));
        if (!parsed) {
            mask_credentials(parsed.error());
            parsed.rethrow();
        }
        nb::object data = parsed.value();
        if (!vx::contains(data, nb::str("results")))
            vx::raise(vx::Coded::Runtime,
                      "The reranker service returned an unexpected response. Check the service configuration and retry.");
        co_return data;
    });
}

vx::Coro call_jina_api(vx::Args a) {
    co_return co_await vx::Call()
        .arg(vx::getattr(a["self"], "_call_jina_api_once"))
        .arg(a["payload"])
        .arg(a["headers"])
        .kw("retry_config", globals["JINA_RETRY_CONFIG"])(globals["retry"]);
}

nb::object reorder_chunks(vx::Args& a) {
    std::vector<nb::object> indices;
    nb::str index("index");
    vx::for_each(vx::getitem(a["response_json"], nb::str("results")),
                 [&](nb::handle entry) { indices.push_back(vx::getitem(entry, index)); });
    return pick(a["chunks"], indices);
}

// The failures a call answers with its fallback: the HTTP client's errors, a
// bad index, the service's error statuses, and (only for the fallback) the
// client's total time-out.
bool handled(nb::handle error, bool fallback) {
    nb::object aiohttp = globals["aiohttp"];
    nb::object legacy = vx::getattr(globals["_legacy_jina_errors"], "JinaAPIError");
    nb::object kinds = nb::make_tuple(vx::getattr(aiohttp, "ClientError"), vx::getattr(aiohttp, "ContentTypeError"),
                                      nb::handle(PyExc_KeyError), nb::handle(PyExc_IndexError), legacy);
    return vx::isinstance(error, kinds) || (fallback && vx::isinstance(error, nb::handle(PyExc_TimeoutError)));
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    Py_ssize_t count = vx::len(chunks);
    if (count <= 1) co_return nb::borrow(chunks);
    vx::Local payload = vx::Call().arg(chunks).arg(query).method(self, "_build_request_payload");
    vx::Local headers = vx::Call().method(self, "_build_request_headers");
    vx::log(vx::getattr(self, "_logger"), vx::Level::Debug,
            vx::message({"Reranking ", nb::int_(count), " chunks using query: '", query, "' with model ",
                         vx::getattr(self, "model")}));

    vx::Outcome outcome = co_await vx::attempt(vx::Call().arg(payload).arg(headers).method(self, "_call_jina_api"));
    if (outcome) {
        outcome = vx::attempt([&] {
            nb::object reranked = vx::Call().arg(chunks).arg(outcome.value()).method(self, "_reorder_chunks");
            vx::log(vx::getattr(self, "_logger"), vx::Level::Info,
                    vx::message({"Successfully reranked ", nb::int_(count), " chunks, returning ",
                                 nb::int_(vx::len(reranked)), " results"}));
            return reranked;
        });
        if (outcome) co_return outcome.value();
    }
    nb::object error = nb::borrow(outcome.error());
    mask_credentials(error);
    bool fallback = vx::truthy(vx::getattr(self, "fallback_to_original"));
    if (!handled(error, fallback)) outcome.rethrow();
    if (fallback) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning,
                vx::message({"Failed to rerank chunks with Jina API: ", error, ", falling back to original chunks"}));
        co_return nb::borrow(chunks);
    }
    nb::object aiohttp = globals["aiohttp"];
    nb::object passed = nb::make_tuple(vx::getattr(globals["_legacy_jina_errors"], "JinaAPIError"),
                                       vx::getattr(aiohttp, "ClientError"));
    if (vx::isinstance(error, passed)) outcome.rethrow();
    vx::raise_from(vx::Coded::Runtime, kFailed, error);
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.jina_reranker", false) {
    m.attr("__doc__") = "Reranking by the Jina AI rerank service.";
    m.attr("os") = vx::import("os");
    m.attr("HTTPStatus") = vx::import_from("http", "HTTPStatus");
    m.attr("aiohttp") = vx::import("aiohttp");
    m.attr("Chunk") = vx::import_from("vexo_core.schema", "Chunk");
    vx::reexport(m, "vexo_core.utils", {"LoggerManager", "RetryConfig", "retry"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalRuntimeError", "RetrievalValueError"});
    m.attr("_legacy_jina_errors") = vx::import("vexo_retrieval.reranker._legacy_jina_errors");
    vx::reexport(m, "vexo_retrieval.reranker._legacy_jina_errors", {"JinaAPIError", "JinaClientError", "JinaServerError"});
    vx::reexport(m, "vexo_retrieval.reranker.jina_error_extractor", {"JinaErrorTranslator"});
    vx::reexport(m, "vexo_retrieval.reranker.reranker", {"BaseReranker"});
    globals.bind(m);
    vx::set_all(m, {"JinaAPIError", "JinaClientError", "JinaReranker", "JinaServerError"});
    m.attr("JINA_RERANK_API_URL") = nb::str("https://api.jina.ai/v1/rerank");

    nb::object legacy = globals["_legacy_jina_errors"];
    nb::list translators;
    translators.append(vx::Call()(globals["JinaErrorTranslator"]));
    m.attr("JINA_RETRY_CONFIG") =
        vx::Call()
            .kw("max_retries", nb::int_(2))
            .kw("base_delay", nb::float_(1.0))
            .kw("max_delay", nb::float_(4.0))
            .kw("jitter", nb::bool_(false))
            .kw("retry_on_exceptions",
                nb::make_tuple(vx::getattr(legacy, "JinaServerError"), vx::getattr(globals["aiohttp"], "ClientError")))
            .kw("non_retryable_exceptions", nb::make_tuple(vx::getattr(legacy, "JinaClientError")))
            .kw("error_translators", translators)(globals["RetryConfig"]);

    vx::Param chunks = vx::arg("chunks").ann("list[Chunk]");
    vx::ClassBody body(m, "JinaReranker",
                       "Reranks chunks with the Jina AI rerank service.\n\n"
                       "The reranker holds an HTTP session; await `close()` when done with it:\n\n"
                       "    reranker = JinaReranker(api_key=key)\n"
                       "    try:\n"
                       "        ranked = await reranker.rerank(chunks, query)\n"
                       "    finally:\n"
                       "        await reranker.close()");
    body.def("__init__",
             {"self", vx::arg("model", nb::str("jina-reranker-v3")).ann("str"),
              vx::arg("api_key", nb::none()).ann("str | None"), vx::arg("top_n", nb::none()).ann("int | None"),
              vx::arg("timeout", 30).ann("int"), vx::arg("fallback_to_original", false).ann("bool"), vx::returns("None")},
             init)
        .def("_validate_and_store_api_key", {"self", vx::arg("api_key").ann("str | None"), vx::returns("None")},
             validate_and_store_api_key, "Keep the service key: the argument, else JINA_API_KEY; refuse a blank one.")
        .def("_get_session", {"self", vx::returns("aiohttp.ClientSession")}, get_session,
             "The open session, made anew when there is none or it was closed.")
        .def("close", {"self", vx::returns("None")}, close_session, "Close the HTTP session, if one is open.")
        .def("_build_request_payload",
             {"self", chunks, vx::arg("query").ann("str"), vx::returns("dict[str, Any]")}, build_request_payload,
             "The JSON body of the rerank request.")
        .def("_build_request_headers", {"self", vx::returns("dict[str, str]")}, build_request_headers,
             "The headers of the rerank request.")
        .def("_call_jina_api_once",
             {"self", vx::arg("payload").ann("dict[str, Any]"), vx::arg("headers").ann("dict[str, str]"),
              vx::returns("dict[str, Any]")},
             call_jina_api_once, "One POST to the service; its parsed answer.")
        .def("_call_jina_api",
             {"self", vx::arg("payload").ann("dict[str, Any]"), vx::arg("headers").ann("dict[str, str]"),
              vx::returns("dict[str, Any]")},
             call_jina_api, "The POST through the retry policy; the parsed answer.")
        .def("_reorder_chunks", {"self", chunks, vx::arg("response_json").ann("dict[str, Any]"), vx::returns("list[Chunk]")},
             reorder_chunks, "The caller's chunks in the order of the answer's indices.")
        .def("_rerank",
             {"self", chunks, vx::arg("query", nb::none()).ann("str | None"), vx::returns("list[Chunk]")}, rerank,
             "Rerank with the service; on failure, fall back or raise.");
    cls = vx::define_class(m, body, nb::make_tuple(globals["BaseReranker"]));
    m.attr("Any") = vx::import_from("typing", "Any");
}
