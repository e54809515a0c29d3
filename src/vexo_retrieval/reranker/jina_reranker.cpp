// Reranking by the Jina AI rerank service: one POST per call through the core
// library's retry, the caller's chunks returned in the service's order, and
// on request a fallback to the input order when the call fails.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"
#include "vexo_retrieval/reranker/texts.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Kept cls;  // JinaReranker
vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().super_method(cls, self, "__init__");
    vx::setattr(self, "model", a["model"]);
    vx::setattr(self, "top_n", a["top_n"]);
    vx::setattr(self, "timeout", a["timeout"]);
    vx::setattr(self, "fallback_to_original", a["fallback_to_original"]);
    nb::object logger = vx::keep_class_logger(self, globals["LoggerManager"]);
    vx::setattr(self, "_session", nb::none());
    vx::Call().arg(a["api_key"]).method(self, "_validate_and_store_api_key");
    vx::log(logger, vx::Level::Info, vx::message(texts::kJinaInitialized, vx::getattr(self, "model")));
    return nb::none();
}

nb::object validate_and_store_api_key(vx::Args& a) {
    nb::object key = credential(globals, a["api_key"], "JINA_API_KEY");
    if (key.is_none() || vx::strips_to_nothing(key))
        vx::raise(vx::Coded::Value, vx::message(texts::kJinaApiKeyMissing));
    vx::setattr(a["self"], "_api_key", key);
    return nb::none();
}

nb::object build_request_payload(vx::Args& a) {
    nb::handle self = a["self"], chunks = a["chunks"];
    nb::list documents = contents(chunks);
    nb::dict payload = vx::new_dict();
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
    nb::dict headers = vx::new_dict();
    headers["Content-Type"] = nb::str("application/json");
    headers["Authorization"] = vx::message(texts::kBearer, vx::getattr(a["self"], "_api_key"));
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
    // Whatever the attempt raises keeps the request's record (a redirect loop's
    // error too, raised by the post itself): its credentials are masked first.
    vx::Outcome outcome = co_await vx::attempt(vx::async_with(request, [&](nb::object response) -> vx::Coro {
        vx::Local status = vx::getattr(response, "status");
        if (vx::compare(status, vx::getattr(globals["HTTPStatus"], "OK"), Py_NE)) {
            // An error page need not be valid text: undecodable bytes are replaced,
            // so that the status still decides between retry and failure.
            nb::object text = co_await vx::Call().kw("errors", nb::str("replace")).method(response, "text");
            // A service may quote the key it was sent: the text goes into the error, its details and the log.
            text = vx::masked(text, vx::getattr(self, "_api_key"), nb::str("***"));
            nb::object error = vx::Call()
                                   .arg(vx::getattr(response, "request_info"))
                                   .arg(vx::getattr(response, "history"))
                                   .kw("status", status)
                                   .kw("message", text)(vx::getattr(globals["aiohttp"], "ClientResponseError"));
            vx::Outcome::failure(error).rethrow();
        }
        nb::object data = co_await vx::Call().method(response, "json");
        if (!vx::contains(data, nb::str("results")))
            vx::raise(vx::Coded::Runtime, vx::message(texts::kJinaUnexpectedResponse));
        co_return data;
    }));
    if (!outcome) {
        mask_credentials(outcome.error(), globals["aiohttp"]);
        // The answer's headers too: a service may echo the key there.
        mask_quoted_secret(outcome.error(), vx::getattr(self, "_api_key"));
    }
    co_return outcome.value();
}

vx::Coro call_jina_api(vx::Args a) {
    vx::Local once = vx::getattr(a["self"], "_call_jina_api_once");
    vx::Local config = globals["JINA_RETRY_CONFIG"];
    vx::Local retry = globals["retry"];
    co_return co_await vx::Call().arg(once).arg(a["payload"]).arg(a["headers"]).kw("retry_config", config)(retry);
}

nb::object reorder_chunks(vx::Args& a) {
    std::vector<nb::object> indices;
    nb::str index("index");
    vx::for_each(vx::getitem(a["response_json"], nb::str("results")),
                 [&](nb::handle entry) { indices.push_back(vx::getitem(entry, index)); });
    return pick(a["chunks"], indices);
}

// The guarded part of a rerank: the call through the retry policy, the
// caller's chunks in the answer's order, and the success logged.
vx::Coro call_and_reorder(nb::object self, nb::object chunks, nb::object payload, nb::object headers,
                          Py_ssize_t count) {
    nb::object response = co_await vx::Call().arg(payload).arg(headers).method(self, "_call_jina_api");
    nb::object reranked = vx::Call().arg(chunks).arg(response).method(self, "_reorder_chunks");
    vx::log(vx::getattr(self, "_logger"), vx::Level::Info,
            vx::message(texts::kReranked, nb::int_(count), nb::int_(vx::len(reranked))));
    co_return reranked;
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

// A failed call: the input with a warning when the fallback is on; else the
// service's and the client's own errors as they are, a bad answer as the coded
// error; anything else passes unchanged.
nb::object on_failure(nb::handle self, nb::handle chunks, const vx::Outcome& outcome) {
    nb::handle error = outcome.error();
    mask_credentials(error, globals["aiohttp"]);
    bool fallback = vx::truthy(vx::getattr(self, "fallback_to_original"));
    if (!handled(error, fallback)) outcome.rethrow();
    if (fallback) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(texts::kJinaFallback, error));
        return nb::borrow(chunks);
    }
    nb::object aiohttp = globals["aiohttp"];
    nb::object passed = nb::make_tuple(vx::getattr(globals["_legacy_jina_errors"], "JinaAPIError"),
                                       vx::getattr(aiohttp, "ClientError"));
    if (vx::isinstance(error, passed)) outcome.rethrow();
    vx::raise_from(vx::Coded::Runtime, vx::message(texts::kFailed), error);
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    Py_ssize_t count = vx::len(chunks);
    if (count <= 1) co_return nb::borrow(chunks);
    vx::Local payload = vx::Call().arg(chunks).arg(query).method(self, "_build_request_payload");
    vx::Local headers = vx::Call().method(self, "_build_request_headers");
    vx::log(vx::getattr(self, "_logger"), vx::Level::Debug,
            vx::message(texts::kReranking, nb::int_(count), query, vx::getattr(self, "model")));
    vx::Outcome outcome = co_await vx::attempt(
        call_and_reorder(nb::borrow(self), nb::borrow(chunks), payload.object(), headers.object(), count));
    co_return vx::recover(outcome, [&](nb::handle) { return on_failure(self, chunks, outcome); });
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.jina_reranker") {
    m.attr("__doc__") = "Reranking by the Jina AI rerank service.";
    m.attr("os") = vx::import("os");
    vx::reexport(m, "http", {"HTTPStatus"});
    m.attr("aiohttp") = vx::import("aiohttp");
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.utils", {"LoggerManager", "RetryConfig", "retry"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalRuntimeError", "RetrievalValueError"});
    m.attr("_legacy_jina_errors") = vx::import("vexo_retrieval.reranker._legacy_jina_errors");
    vx::reexport(m, "vexo_retrieval.reranker._legacy_jina_errors",
                 {"JinaAPIError", "JinaClientError", "JinaServerError"});
    vx::reexport(m, "vexo_retrieval.reranker.jina_error_extractor", {"JinaErrorTranslator"});
    vx::reexport(m, "vexo_retrieval.reranker.reranker", {"BaseReranker"});
    globals.bind(m);
    vx::set_all(m, {"JinaAPIError", "JinaClientError", "JinaReranker", "JinaServerError"});
    m.attr("JINA_RERANK_API_URL") = nb::str("https://api.jina.ai/v1/rerank");

    nb::object legacy = globals["_legacy_jina_errors"];
    nb::list translators = vx::new_list();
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

    vx::Param chunks = vx::arg("chunks").ann("list[Chunk]").doc("The chunks being reranked, in input order.");
    vx::Param payload = vx::arg("payload").ann("dict[str, Any]").doc("The JSON body, from `_build_request_payload`.");
    vx::Param headers = vx::arg("headers").ann("dict[str, str]").doc("The headers, from `_build_request_headers`.");
    vx::ClassBody body(m, "JinaReranker",
                       "Reranks chunks with the Jina AI rerank service: the caller's chunks in the service's order, "
                       "their scores untouched; at most one chunk comes back as given, without a request. A failed "
                       "call raises (server and network errors after two retries) unless `fallback_to_original` is "
                       "set, which logs a warning and returns the input list; an answer without \"results\" raises "
                       "either way.\n\n"
                       "The reranker holds an HTTP session; await `close()` when done with it:\n\n"
                       "    reranker = JinaReranker(api_key=key)\n"
                       "    try:\n"
                       "        ranked = await reranker.rerank(chunks, query)\n"
                       "    finally:\n"
                       "        await reranker.close()");
    body.annotate("model", "str")
        .annotate("top_n", "int | None")
        .annotate("timeout", "int")
        .annotate("fallback_to_original", "bool");
    body.def(
            "__init__",
            {"self",
             vx::arg("model", nb::str("jina-reranker-v3"))
                 .ann("str")
                 .doc("The service's rerank model, sent as \"model\" with every request. Defaults to "
                      "\"jina-reranker-v3\"."),
             vx::arg("api_key", nb::none())
                 .ann("str | None")
                 .doc("The service key, sent as a bearer token exactly as given. Defaults to None: an empty or missing "
                      "key is read from the JINA_API_KEY environment variable. A key that is missing there too, or "
                      "blank (a blank argument is not replaced), raises RetrievalValueError."),
             vx::arg("top_n", nb::none())
                 .ann("int | None")
                 .doc("How many results to ask of the service, sent as \"top_n\" and lowered to the number of chunks "
                      "when it is larger; the answer is not cut locally. Defaults to None: no \"top_n\" is sent."),
             vx::arg("timeout", 30)
                 .ann("int")
                 .doc("Total seconds allowed for one HTTP request, taken when a session is made. Defaults to 30."),
             vx::arg("fallback_to_original", false)
                 .ann("bool")
                 .doc("When true, a failed call (an HTTP client error or time-out, an error status, an entry "
                      "without an index or with one beyond the chunks) logs a warning and returns the input list "
                      "unchanged. Defaults to False: an error status raises the provider error that is also a "
                      "JinaServerError (5xx, after two retries) or a JinaClientError, the client's errors are raised "
                      "as they are, a bad index as RetrievalRuntimeError. An answer without \"results\" raises "
                      "RetrievalRuntimeError either way."),
             vx::returns("None")},
            init, "Rerank with the service; nothing is sent before the first `rerank`.")
        .def("_validate_and_store_api_key",
             {"self", vx::arg("api_key").ann("str | None").doc("The key given to the constructor."),
              vx::returns("None")},
             validate_and_store_api_key, "Keep the service key: the argument, else JINA_API_KEY; refuse a blank one.");
    def_session_methods<&globals>(body);
    body.def("_build_request_payload",
             {"self", chunks, vx::arg("query").ann("str").doc("The query, sent as it is."),
              vx::returns("dict[str, Any]")},
             build_request_payload, "The JSON body of the rerank request.")
        .def("_build_request_headers", {"self", vx::returns("dict[str, str]")}, build_request_headers,
             "The headers of the rerank request.")
        .def("_call_jina_api_once", {"self", payload, headers, vx::returns("dict[str, Any]")}, call_jina_api_once,
             "One POST to the service; its parsed answer.")
        .def("_call_jina_api", {"self", payload, headers, vx::returns("dict[str, Any]")}, call_jina_api,
             "The POST through the retry policy; the parsed answer.")
        .def("_reorder_chunks",
             {"self", chunks,
              vx::arg("response_json").ann("dict[str, Any]").doc("The service's parsed answer, holding \"results\"."),
              vx::returns("list[Chunk]")},
             reorder_chunks, "The caller's chunks in the order of the answer's indices.")
        .def("_rerank",
             hook_params("The caller's chunks in the service's order; the input list itself for at most one chunk "
                         "or on a fallback."),
             rerank, "Rerank with the service; on failure, fall back or raise.");
    cls = vx::define_class(m, body, nb::make_tuple(globals["BaseReranker"]));
    vx::reexport(m, "typing", {"Any"});
}
