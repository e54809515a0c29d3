// Reranking by the rerank route of a Text Embeddings Inference server: one
// POST per call, the caller's chunks returned in the server's order, every
// failure turned into one coded error or, on request, the input order.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"
#include "vexo_retrieval/reranker/texts.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Globals globals;

// The rerank route: `url` itself when it ends in "/rerank", else `url`
// without its trailing slashes, then "/rerank".
nb::object rerank_route(nb::handle url) {
    nb::str suffix("/rerank");
    if (vx::truthy(vx::Call().arg(suffix).method(url, "endswith"))) return nb::borrow(url);
    return vx::Call().arg(nb::str("/")).method(url, "rstrip") + suffix;
}

// aiohttp.BasicAuth(username or "", password or "").
nb::object basic_auth(nb::handle username, nb::handle password) {
    nb::str empty("");
    return vx::Call()
        .arg(vx::truthy(username) ? nb::borrow(username) : nb::object(empty))
        .arg(vx::truthy(password) ? nb::borrow(password)
                                  : nb::object(empty))(vx::getattr(globals["aiohttp"], "BasicAuth"));
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], username = a["username"], password = a["password"], api_key = a["api_key"];
    vx::setattr(self, "url", rerank_route(a["url"]));
    bool basic = vx::truthy(username) || vx::truthy(password);
    bool bearer = vx::truthy(api_key);
    // The HTTP client refuses a request that carries both, so every call would fail.
    if (basic && bearer) vx::raise(vx::Coded::Value, vx::message(texts::kTeiCredentialsTogether));
    nb::dict auth_kwargs = vx::new_dict();
    vx::setattr(self, "auth_kwargs", auth_kwargs);
    if (basic) auth_kwargs["auth"] = basic_auth(username, password);
    if (bearer) {
        nb::dict headers = vx::new_dict();
        headers["Authorization"] = vx::message(texts::kBearer, api_key);
        auth_kwargs["headers"] = headers;
    }
    vx::setattr(self, "timeout", a["timeout"]);
    vx::setattr(self, "fallback_to_original", a["fallback_to_original"]);
    vx::keep_class_logger(self, globals["LoggerManager"]);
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
            vx::raise(vx::Coded::Runtime, vx::message(texts::kTeiServiceError));
        nb::object data = co_await vx::Call().method(response, "json");
        std::vector<nb::object> indices;
        nb::str index("index");
        vx::for_each(data, [&](nb::handle entry) { indices.push_back(vx::Call().arg(index).method(entry, "get")); });
        co_return pick(chunks, indices);
    });
}

// The secrets a request carries are masked wherever its failure quotes them:
// the bearer key, which a service may echo in its answer's headers, and the
// basic password, which the client's encoding error quotes with the user name
// when it cannot send it as Latin-1.
void mask_sent_secrets(nb::handle error, nb::handle self) {
    nb::object kwargs = vx::getattr(self, "auth_kwargs");
    if (!PyDict_Check(kwargs.ptr())) return;
    nb::object auth = vx::get(kwargs, nb::str("auth"), nb::none());
    if (vx::isinstance(auth, vx::getattr(globals["aiohttp"], "BasicAuth")))
        mask_quoted_secret(error, vx::getattr(auth, "password"));
    nb::object headers = vx::get(kwargs, nb::str("headers"), nb::none());
    if (!PyDict_Check(headers.ptr())) return;
    nb::object sent = vx::get(headers, nb::str("Authorization"), nb::none());
    nb::str scheme("Bearer ");
    if (PyUnicode_Check(sent.ptr()) && vx::truthy(vx::Call().arg(scheme).method(sent, "startswith")))
        mask_quoted_secret(error, vx::slice(sent, nb::int_(vx::len(scheme)), nb::none()));
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    if (!vx::truthy(query)) vx::raise(vx::Coded::Value, vx::message(texts::kTeiQueryMissing));
    if (vx::len(chunks) <= 1) co_return nb::borrow(chunks);
    vx::Local body;
    {
        nb::dict fields = vx::new_dict();
        fields["query"] = query;
        fields["texts"] = contents(chunks);
        body = fields;
    }
    vx::Outcome outcome = co_await vx::attempt(post_and_pick(nb::borrow(self), nb::borrow(chunks), body.object()));
    co_return vx::recover(outcome, [&](nb::handle error) -> nb::object {
        mask_credentials(error, globals["aiohttp"]);
        mask_sent_secrets(error, self);
        if (vx::truthy(vx::getattr(self, "fallback_to_original"))) {
            vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(texts::kTeiFallback));
            return nb::borrow(chunks);
        }
        vx::raise_from(vx::Coded::Runtime, vx::message(texts::kFailed), error);
    });
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.tei_reranker") {
    m.attr("__doc__") = "Reranking by the rerank route of a Text Embeddings Inference server.";
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "http", {"HTTPStatus"});
    m.attr("aiohttp") = vx::import("aiohttp");
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.utils", {"LoggerManager"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalRuntimeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.reranker.reranker", {"BaseReranker"});
    globals.bind(m);

    vx::ClassBody body(m, "TEIReranker",
                       "Reranks chunks with the rerank route of a Text Embeddings Inference server: the caller's "
                       "chunks in the server's order, their scores untouched; at most one chunk comes back as given, "
                       "without a request. One attempt per call: a failure raises RetrievalRuntimeError unless "
                       "`fallback_to_original` is set, which logs a warning and returns the input list.\n\n"
                       "The reranker holds an HTTP session; await `close()` when done with it.");
    body.annotate("url", "str")
        .annotate("auth_kwargs", "dict[str, Any]")
        .annotate("timeout", "int")
        .annotate("fallback_to_original", "bool")
        .def("__init__",
             {"self",
              vx::arg("url").ann("str").doc(
                  "The server's rerank route. A URL that does not end in \"/rerank\" loses its trailing slashes "
                  "and gets \"/rerank\" appended."),
              vx::arg("username", nb::none())
                  .ann("str | None")
                  .doc("The user name for basic authentication; with only a password, the empty name is sent. "
                       "Defaults to None."),
              vx::arg("password", nb::none())
                  .ann("str | None")
                  .doc("The password for basic authentication; with only a user name, the empty password is sent. "
                       "Defaults to None."),
              vx::arg("api_key", nb::none())
                  .ann("str | None")
                  .doc("A key sent as a bearer token with every request. Defaults to None. Given together with a user "
                       "name or password, RetrievalValueError is raised."),
              vx::arg("timeout", 10)
                  .ann("int")
                  .doc("Total seconds allowed for one HTTP request, taken when a session is made. Defaults to 10."),
              vx::arg("fallback_to_original", false)
                  .ann("bool")
                  .doc("When true, any failure of the request or of reading its answer logs a warning and returns the "
                       "input list unchanged. Defaults to False: RetrievalRuntimeError, caused by the failure."),
              vx::returns("None")},
             init, "Rerank with the server at `url`; nothing is sent before the first `rerank`.");
    def_session_methods<&globals>(body);
    body.def("_rerank",
             hook_params("The caller's chunks in the server's order; the input list itself for at most one chunk or "
                         "on a fallback."),
             rerank, "Rerank with the server; on failure, fall back or raise one coded error.");
    vx::define_class(m, body, nb::make_tuple(globals["BaseReranker"]));
}
