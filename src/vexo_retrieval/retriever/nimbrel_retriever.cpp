// Web search through the Nimbrel service: results, snippets and key points as
// chunks, and the service's URL, site-map and page tools. The instance
// authenticates once, under a lock, on its first call that reaches the service;
// a failed service call is logged and gives an empty result, while a failed
// authentication reaches the caller.
#include "vexo_retrieval/retriever/nimbrel_texts.hpp"
#include "vexo_retrieval/retriever/search.hpp"

#include <functional>

namespace {

using namespace vexo_retrieval::retriever;

vx::Kept cls;  // NimbrelWebRetriever
vx::Globals globals;

// ---------------------------------------------------------------------------
// Construction and authentication

// The argument unless it is missing or empty, else the environment's value (None when unset).
nb::object setting(nb::handle given, const char* variable) {
    if (vx::truthy(given)) return nb::borrow(given);
    return vx::Call().arg(nb::str(variable)).method(globals["os"], "getenv");
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().super_method(cls, self, "__init__");
    // Both are settled before either is tested; a value of blanks is accepted.
    nb::object base_url = setting(a["base_url"], "NIMBREL_BASE_URL");
    nb::object token = setting(a["token"], "NIMBREL_TOKEN");
    if (!vx::truthy(base_url)) vx::raise(vx::Coded::Value, vx::message(nimbrel_texts::kMissingBaseUrl));
    if (!vx::truthy(token)) vx::raise(vx::Coded::Value, vx::message(nimbrel_texts::kMissingToken));
    vx::setattr(self, "base_url", base_url);
    vx::setattr(self, "_token", token);
    vx::setattr(self, "client", vx::Call().kw("base_url", base_url)(globals["WebSearchClient"]));
    vx::setattr(self, "_authenticated", nb::bool_(false));
    vx::setattr(self, "_auth_lock", vx::Call()(vx::getattr(globals["asyncio"], "Lock")));
    return nb::none();
}

vx::Coro create(vx::Args a) {
    vx::Local instance = vx::Call().kw("base_url", a["base_url"]).kw("token", a["token"])(a["cls"]);
    co_await vx::Call().method(instance, "_ensure_authenticated");
    co_return instance.object();
}

// The flag is tested before and after taking the lock: an authenticated
// instance never waits, and coroutines that queued behind a successful
// authentication do not repeat it. A failure leaves the flag false, so the
// next caller (or the next waiter) tries again.
vx::Coro ensure_authenticated(vx::Args a) {
    nb::handle self = a["self"];
    if (vx::truthy(vx::getattr(self, "_authenticated"))) co_return nb::none();
    // Made anew when bound to another loop: a host may run each call under its own.
    vx::Local lock = vx::loop_lock(self, "_auth_lock");
    co_await vx::async_with(lock, [&](nb::object) -> vx::Coro {
        if (vx::truthy(vx::getattr(self, "_authenticated"))) co_return nb::none();
        vx::Local token = vx::getattr(self, "_token"), client = vx::getattr(self, "client");
        co_await vx::Call().kw("token", token).method(client, "authenticate");
        vx::setattr(self, "_authenticated", nb::bool_(true));
        co_return nb::none();
    });
    co_return nb::none();
}

// ---------------------------------------------------------------------------
// The error policy of every service call

// A failure's text as logged: the error may quote what the service was sent or
// answered, so the token is masked wherever it appears.
nb::str logged_text(nb::handle self, nb::str text) {
    return nb::str(vx::masked(text, vx::getattr(self, "_token", nb::none()), vx::message(nimbrel_texts::kMaskedToken)));
}

// What a failed service call gives: an error log, and a new empty list or dictionary.
enum class Empty { List, Dict };
struct OnFailure {
    std::function<nb::str(nb::handle self, nb::handle error)> text;  // the error log's text
    Empty empty;
};
// The text alone is logged.
OnFailure logged(vx::Template<0> text, Empty empty = Empty::List) {
    return {[text](nb::handle, nb::handle) { return vx::message(text); }, empty};
}
// The text with the error's text filled in, the token masked, is logged.
OnFailure logged_with_error(vx::Template<1> text, Empty empty = Empty::List) {
    return {[text](nb::handle self, nb::handle error) { return logged_text(self, vx::message(text, error)); }, empty};
}

// The response of a service call turned into the operation's result.
using Finish = std::function<nb::object(nb::handle response)>;

// One operation: authenticate (its errors reach the caller), then build the
// request record `record`(<request's keywords>), await
// client.<operation>(request) and finish the response. An Exception raised on
// that way is logged and gives the empty result; cancellation and the other
// BaseExceptions propagate. `request` borrows the caller's arguments.
vx::Coro call_service(nb::handle self, vx::Name record, vx::Call request, vx::Name operation, Finish finish,
                      OnFailure on_failure) {
    co_await vx::Call().method(self, "_ensure_authenticated");
    auto work = [&]() -> vx::Coro {
        vx::Local built = request(globals[record]);
        vx::Local client = vx::getattr(self, "client");
        nb::object response = co_await vx::Call().arg(built).method(client, operation);
        co_return finish(response);
    };
    vx::Outcome outcome = co_await vx::attempt(work());
    co_return vx::recover(outcome, [&](nb::handle error) -> nb::object {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Error, on_failure.text(self, error));
        if (on_failure.empty == Empty::Dict) return vx::new_dict();
        return vx::new_list();
    });
}

// ---------------------------------------------------------------------------
// Web search

// The keywords retrieve declares besides those of every retriever.
namespace nimbrel_keyword {
constexpr char result_type[] = "result_type";
constexpr char site[] = "site";
constexpr char engine[] = "engine";
}  // namespace nimbrel_keyword

// query_filter, the extra keywords (a threshold among them) and top_k beyond
// the request's size play no part: the service's list comes back whole.
vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    if (!vx::truthy(query)) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(nimbrel_texts::kEmptyQuery));
        co_return vx::new_list();
    }
    vx::Call request;
    request.kw("query", query).kw("result_type", a["result_type"]).kw("size", a["top_k"]);
    request.kw("site", a["site"]).kw("engine", a["engine"]);
    co_return co_await call_service(
        self, "GetWebSearchResultsRequest", request, "search_web",
        [&](nb::handle result) { return vx::Call().arg(result).arg(query).method(self, "_convert_to_chunks"); },
        logged(nimbrel_texts::kSearchFailed));
}

nb::object convert_to_chunks(vx::Args& a) {
    nb::handle self = a["self"], result = a["result"];
    if (!vx::truthy(result)) return vx::new_list();
    // A present "data" wins, even empty or None.
    nb::object items = vx::get(result, nb::str("data"), vx::get(result, nb::str("results"), vx::new_list()));
    nb::list chunks = vx::new_list();
    if (!vx::truthy(items)) return chunks;
    Py_ssize_t idx = 0;
    vx::for_each(items, [&](nb::handle item) {
        chunks.append(
            vx::Call().arg(item).arg(nb::int_(idx++)).arg(a["query"]).method(self, "_create_chunk_from_item"));
    });
    return chunks;
}

// The id `form` gives with idx and hash(source): the interpreter's hash, so
// for a string it holds within one process only.
nb::str generated_id(vx::Template<2> form, nb::handle idx, nb::handle source) {
    return vx::message(form, idx, nb::int_(nb::hash(source)));
}

nb::object create_chunk_from_item(vx::Args& a) {
    nb::handle self = a["self"], item = a["item"], idx = a["idx"], query = a["query"];
    nb::object content = vx::get(item, nb::str("content"), nb::str(""));
    nb::object item_metadata = vx::get(item, nb::str("metadata"), vx::new_dict());
    nb::object source = vx::get(item_metadata, nb::str("source"), vx::get(item, nb::str("url"), nb::str("")));
    nb::object score = vx::get(item, nb::str("confidence_score"), vx::get(item, nb::str("score"), nb::none()));
    nb::object metadata =
        vx::Call().arg(item).arg(item_metadata).arg(query).arg(idx).arg(source).method(self, "_build_chunk_metadata");
    nb::object id = vx::get(item, nb::str("id"), generated_id(nimbrel_texts::kSearchResultId, idx, source));
    return vx::Call().kw("id", id).kw("content", content).kw("metadata", metadata).kw("score", score)(globals["Chunk"]);
}

nb::object build_chunk_metadata(vx::Args& a) {
    nb::handle item = a["item"], item_metadata = a["item_metadata"];
    nb::dict metadata = vx::new_dict();
    metadata["source"] = a["source"];
    metadata["title"] = vx::get(item_metadata, nb::str("title"), vx::get(item, nb::str("title"), nb::str("")));
    metadata["query"] = a["query"];
    metadata["rank"] = a["idx"] + nb::int_(1);
    metadata["id"] = vx::get(item, nb::str("id"), nb::str(""));
    // Present only with a value: an absent key and None are both left out.
    auto optional = [&](nb::handle from, const char* key) {
        nb::object value = vx::get(from, nb::str(key), nb::none());
        if (!value.is_none()) metadata[key] = value;
    };
    for (const char* key : {"source_type", "file_id", "created_at", "updated_at"}) optional(item_metadata, key);
    for (const char* key : {"published_date", "author"}) optional(item, key);
    return metadata;
}

// ---------------------------------------------------------------------------
// Page tools

// The value under "urls", as the service gives it; a new list when absent.
nb::object urls(nb::handle response) { return vx::get(response, nb::str("urls"), vx::new_list()); }

vx::Coro search_urls(vx::Args a) {
    vx::Call request;
    request.kw("query", a["query"]).kw("size", a["top_k"]).kw("site", a["site"]).kw("engine", a["engine"]);
    co_return co_await call_service(a["self"], "GetWebSearchUrlsRequest", request, "search_web_urls", urls,
                                    logged_with_error(nimbrel_texts::kUrlsFailed));
}

vx::Coro map_website(vx::Args a) {
    vx::Call request;
    request.kw("base_url", a["base_url"]).kw("size", a["top_k"]);
    request.kw("include_subdomains", a["include_subdomains"]).kw("query", a["query"]);
    co_return co_await call_service(a["self"], "GetWebSearchMapRequest", request, "search_web_map", urls,
                                    logged_with_error(nimbrel_texts::kMapFailed));
}

vx::Coro fetch_page(vx::Args a) {
    vx::Call request;
    request.kw("source", a["source"]).kw("return_html", a["return_html"]).kw("json_schema", a["json_schema"]);
    // The page is the response itself, neither copied nor read.
    co_return co_await call_service(
        a["self"], "GetWebPageRequest", request, "fetch_web_page", [](nb::handle page) { return nb::borrow(page); },
        logged_with_error(nimbrel_texts::kFetchFailed, Empty::Dict));
}

// One chunk per item under `key`: the id `id_form` gives with idx and
// hash(source), the item's content and score, and the metadata source, query,
// rank and then `last_key`. Any failure drops the whole list.
nb::list page_chunks(nb::handle response, const char* key, vx::Template<2> id_form, nb::handle source, nb::handle query,
                     const char* last_key, nb::handle last_value) {
    nb::list chunks = vx::new_list();
    Py_ssize_t idx = 0;
    vx::for_each(vx::get(response, nb::str(key), vx::new_list()), [&](nb::handle item) {
        nb::int_ position(idx++);
        nb::dict metadata = vx::new_dict();
        metadata["source"] = source;
        metadata["query"] = query;
        metadata["rank"] = position + nb::int_(1);
        metadata[last_key] = last_value;
        chunks.append(vx::Call()
                          .kw("id", generated_id(id_form, position, source))
                          .kw("content", vx::get(item, nb::str("content"), nb::str("")))
                          .kw("metadata", metadata)
                          .kw("score", vx::get(item, nb::str("score"), nb::none()))(globals["Chunk"]));
    });
    return chunks;
}

vx::Coro get_page_snippets(vx::Args a) {
    vx::Call request;
    request.kw("query", a["query"]).kw("source", a["source"]).kw("size", a["top_k"]);
    request.kw("snippet_style", a["snippet_style"]).kw("json_schema", a["json_schema"]);
    co_return co_await call_service(
        a["self"], "GetWebPageSnippetsRequest", request, "get_web_page_snippets",
        [&](nb::handle response) {
            return page_chunks(response, "snippets", nimbrel_texts::kSnippetId, a["source"], a["query"],
                               "snippet_style", a["snippet_style"]);
        },
        logged_with_error(nimbrel_texts::kSnippetsFailed));
}

vx::Coro get_page_keypoints(vx::Args a) {
    vx::Call request;
    request.kw("query", a["query"])
        .kw("source", a["source"])
        .kw("size", a["top_k"])
        .kw("json_schema", a["json_schema"]);
    co_return co_await call_service(
        a["self"], "GetWebPageKeypointsRequest", request, "get_web_page_keypoints",
        [&](nb::handle response) {
            return page_chunks(response, "keypoints", nimbrel_texts::kKeypointId, a["source"], a["query"], "type",
                               nb::str("keypoint"));
        },
        logged_with_error(nimbrel_texts::kKeypointsFailed));
}

// ---------------------------------------------------------------------------

// The parameters, each declared once with its explanation.

vx::Param base_url_param() {
    return vx::arg("base_url", nb::none())
        .ann("str | None")
        .doc(
            "The web-search service's address. Defaults to None; None or an empty string falls back to the "
            "NIMBREL_BASE_URL environment variable, and an address still missing or empty raises "
            "RetrievalValueError (one of blanks only is not refused).");
}
vx::Param token_param() {
    return vx::arg("token", nb::none())
        .ann("str | None")
        .doc(
            "The service's access token, kept private and masked wherever a logged error quotes it. Defaults "
            "to None; None or an empty string falls back to the NIMBREL_TOKEN environment variable, and a "
            "token still missing or empty raises RetrievalValueError (one of blanks only is not refused).");
}
// `top_k` with the default that `constant` holds; `doc` names it.
vx::Param size_param(vx::Name constant, const char* doc) {
    return vx::arg("top_k", globals[constant]).ann("int").doc(doc);
}
vx::Param site_param() {
    return vx::arg("site", nb::none())
        .ann("str | list[str] | None")
        .doc("The sites or domains the results are to come from, sent unchanged. Defaults to None.");
}
vx::Param engine_param() {
    return vx::arg("engine", nb::none())
        .ann("str | None")
        .doc("The search engine the service is to use, sent unchanged. Defaults to None: the service's choice.");
}
vx::Param source_param() { return vx::arg("source").ann("str").doc("The page's URL, sent unchanged."); }
vx::Param json_schema_param() {
    return vx::arg("json_schema", nb::none())
        .ann("dict[str, Any] | None")
        .doc("A JSON Schema sent with the request, unchanged. Defaults to None.");
}
vx::Param tool_query_param(const char* doc) { return vx::arg("query").ann("str").doc(doc); }

// The search parameters around `query`, shared by retrieve, its overloads and the hook.
std::vector<vx::Param> search_params(vx::Param query, const char* returns) {
    return {"self",
            query,
            query_filter_param("Accepted for the common retriever signature; ignored. Defaults to None."),
            size_param("NIMBREL_DEFAULT_TOP_K",
                       "Sent as the request's size; the service's list comes back whole, never cut. Defaults to "
                       "NIMBREL_DEFAULT_TOP_K (5)."),
            vx::arg("result_type", "snippets")
                .ann("NimbrelResultType")
                .doc("The kind of result the service is to produce, sent unchanged. Defaults to \"snippets\"."),
            site_param(),
            engine_param(),
            vx::kwargs("kwargs").ann("Any").doc("Accepted and ignored, a `threshold` included."),
            vx::returns(returns).doc(
                "The service's results as chunks, in its order; for a list of queries, one such list per query. "
                "A failed search is logged and gives an empty list; a failed authentication reaches the "
                "caller.")};
}

constexpr char kOneQueryDoc[] =
    "One query; an empty one or None gives an empty list with a warning and reaches no service.";

}  // namespace

VX_MODULE("vexo_retrieval.retriever.nimbrel_retriever") {
    m.attr("__doc__") = "Web search retrieval and page tools over the Nimbrel web-search service.";
    m.attr("asyncio") = vx::import("asyncio");
    m.attr("os") = vx::import("os");
    vx::reexport(m, "typing", {"Any", "Self", "overload"});
    vx::reexport(m, "nimbrel_sdk.models",
                 {"GetWebPageKeypointsRequest", "GetWebPageRequest", "GetWebPageSnippetsRequest",
                  "GetWebSearchMapRequest", "GetWebSearchResultsRequest", "GetWebSearchUrlsRequest"});
    vx::reexport(m, "nimbrel_sdk.web_client", {"WebSearchClient"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter"});
    vx::reexport(m, "vexo_retrieval.constants",
                 {"NIMBREL_DEFAULT_KEYPOINT_COUNT", "NIMBREL_DEFAULT_MAP_SIZE", "NIMBREL_DEFAULT_SNIPPET_COUNT",
                  "NIMBREL_DEFAULT_TOP_K", "NimbrelResultType", "NimbrelSnippetStyle"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.retriever", {"BaseRetriever"});
    globals.bind(m);

    std::string query_doc = std::string(kOneQueryDoc) +
                            " A list of queries is searched concurrently, one result list per query, in order. "
                            "Defaults to None.";
    nb::handle classmethod = vx::builtin("classmethod");
    vx::ClassBody body(m, "NimbrelWebRetriever",
                       "Answers queries with the Nimbrel web-search service's results as chunks, and offers its page "
                       "tools. Authenticates once, on the first call that reaches the service (or in create).");
    body.annotate("base_url", "str").annotate("client", "WebSearchClient");
    body.def("__init__", {"self", base_url_param(), token_param(), vx::returns("None")}, init,
             "Takes the service address and token, else NIMBREL_BASE_URL and NIMBREL_TOKEN. Makes no call.")
        .def("create",
             {"cls", base_url_param(), token_param(),
              vx::returns("Self").doc("An instance of the class it is called on.")},
             create, "A new instance, already authenticated; a failed authentication reaches the caller.")
        .decorate("create", classmethod)
        .def("_ensure_authenticated", {"self", vx::returns("None")}, ensure_authenticated,
             "Authenticate once per instance; concurrent first calls make one attempt.")
        .def("retrieve",
             search_params(vx::arg("query", nb::none()).ann("str | list[str] | None").doc(query_doc.c_str()),
                           "list[Chunk] | list[list[Chunk]]"),
             retrieve_through_base<&cls, keyword::query_filter, keyword::top_k, nimbrel_keyword::result_type,
                                   nimbrel_keyword::site, nimbrel_keyword::engine>,
             "Search the web for one query, or for each query of a list concurrently.")
        .def("_retrieve_single",
             search_params(vx::arg("query", nb::none()).ann("str | None").doc(kOneQueryDoc), "list[Chunk]"),
             retrieve_single, "Search for one query; a failed search is logged and gives an empty list.")
        .def("_convert_to_chunks",
             {"self", vx::arg("result").ann("dict[str, Any] | None"), vx::arg("query").ann("str"),
              vx::returns("list[Chunk]")},
             convert_to_chunks, "One chunk per result item of a search response, in the service's order.")
        .def("_create_chunk_from_item",
             {"self", vx::arg("item").ann("dict[str, Any]"), vx::arg("idx").ann("int"), vx::arg("query").ann("str"),
              vx::returns("Chunk")},
             create_chunk_from_item, "The chunk of the result item at position idx.")
        .def("_build_chunk_metadata",
             {"self", vx::arg("item").ann("dict[str, Any]"), vx::arg("item_metadata").ann("dict[str, Any]"),
              vx::arg("query").ann("str"), vx::arg("idx").ann("int"), vx::arg("source").ann("str"),
              vx::returns("dict[str, Any]")},
             build_chunk_metadata, "The metadata of a result item's chunk.")
        .def("search_urls",
             {"self", tool_query_param("The text searched for, sent as it is (an empty one too)."),
              size_param("NIMBREL_DEFAULT_TOP_K",
                         "Sent as the request's size; nothing is cut. Defaults to NIMBREL_DEFAULT_TOP_K (5)."),
              site_param(), engine_param(),
              vx::returns("list[str]")
                  .doc("The value under the response's \"urls\", as the service gives it; an empty list when the "
                       "key is absent or the call fails (logged); a failed authentication reaches the caller.")},
             search_urls, "URLs that match a query.")
        .def("map_website",
             {"self", vx::arg("base_url").ann("str").doc("The site to map, not the service's address."),
              size_param("NIMBREL_DEFAULT_MAP_SIZE",
                         "Sent as the request's size; nothing is cut. Defaults to NIMBREL_DEFAULT_MAP_SIZE (20)."),
              vx::arg("include_subdomains", false)
                  .ann("bool")
                  .doc("Whether the site's subdomains are mapped too, sent unchanged. Defaults to False."),
              vx::arg("query", nb::none())
                  .ann("str | None")
                  .doc("A query sent with the request, unchanged. Defaults to None."),
              vx::returns("list[str]")
                  .doc("The value under the response's \"urls\", as the service gives it; an empty list when the "
                       "key is absent or the call fails (logged); a failed authentication reaches the caller.")},
             map_website, "The URLs of a site.")
        .def("fetch_page",
             {"self", source_param(),
              vx::arg("return_html", false)
                  .ann("bool")
                  .doc("Whether the service is to return the page's HTML, sent unchanged. Defaults to False."),
              json_schema_param(),
              vx::returns("dict[str, Any]")
                  .doc("The service's response itself, neither copied nor read; an empty dict when the call fails "
                       "(logged); a failed authentication reaches the caller.")},
             fetch_page, "One page, as the service returns it.")
        .def("get_page_snippets",
             {"self", tool_query_param("What the snippets are to answer, sent as it is (an empty one too)."),
              source_param(),
              size_param("NIMBREL_DEFAULT_SNIPPET_COUNT",
                         "Sent as the request's size; nothing is cut. Defaults to NIMBREL_DEFAULT_SNIPPET_COUNT "
                         "(3)."),
              vx::arg("snippet_style", "paragraph")
                  .ann("NimbrelSnippetStyle")
                  .doc("The snippets' style, sent unchanged and kept in each chunk's metadata. Defaults to "
                       "\"paragraph\"."),
              json_schema_param(),
              vx::returns("list[Chunk]")
                  .doc("One chunk per snippet, in the service's order, with the id \"snippet_<position>_<hash of "
                       "source>\" and the metadata source, query, rank (from 1) and snippet_style; an empty list when "
                       "the call fails (logged), also part way; a failed authentication reaches the caller.")},
             get_page_snippets, "Snippets of one page that answer a query, as chunks.")
        .def("get_page_keypoints",
             {"self", tool_query_param("What the key points are to be about, sent as it is (an empty one too)."),
              source_param(),
              size_param("NIMBREL_DEFAULT_KEYPOINT_COUNT",
                         "Sent as the request's size; nothing is cut. Defaults to NIMBREL_DEFAULT_KEYPOINT_COUNT "
                         "(3)."),
              json_schema_param(),
              vx::returns("list[Chunk]")
                  .doc("One chunk per key point, in the service's order, with the id \"keypoint_<position>_<hash of "
                       "source>\" and the metadata source, query, rank (from 1) and type \"keypoint\"; an empty list "
                       "when the call fails (logged), also part way; a failed authentication reaches the caller.")},
             get_page_keypoints, "Key points of one page about a query, as chunks.");
    cls = vx::define_class(m, body, nb::make_tuple(over_list_of(m.attr("BaseRetriever"), m.attr("Chunk"))));
    vx::declare_overloads(vx::getattr(cls, "retrieve"),
                          {overload_params(search_params(vx::arg("query").ann("str"), "list[Chunk]")),
                           overload_params(search_params(vx::arg("query").ann("list[str]"), "list[list[Chunk]]")),
                           overload_params(search_params(vx::arg("query", nb::none()).ann("None"), "list[Chunk]"))});
}
