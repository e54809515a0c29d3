// Web search through the Nimbrel service: results, snippets and key points as
// chunks, and the service's URL, site-map and page tools. The instance
// authenticates once, under a lock, on its first call that reaches the service;
// a failed service call is logged and gives an empty result, while a failed
// authentication reaches the caller.
#include "vexo_retrieval/retriever/search.hpp"

#include <functional>

namespace {

using namespace vexo_retrieval::retriever;

vx::Kept cls;  // NimbrelWebRetriever
vx::Globals globals;

constexpr char kMissingBaseUrl[] =
    "The base URL is missing. Provide base_url or set the NIMBREL_BASE_URL environment variable, and retry.";
constexpr char kMissingToken[] =
    "The token is missing. Provide token or set the NIMBREL_TOKEN environment variable, and retry.";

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
    if (!vx::truthy(base_url)) vx::raise(vx::Coded::Value, kMissingBaseUrl);
    if (!vx::truthy(token)) vx::raise(vx::Coded::Value, kMissingToken);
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
    vx::Local lock = vx::getattr(self, "_auth_lock");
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
    nb::object token = vx::getattr(self, "_token", nb::none());
    if (!PyUnicode_Check(token.ptr()) || !vx::truthy(vx::Call().method(token, "strip"))) return text;
    if (!vx::contains(text, token)) return text;
    return nb::str(vx::Call().arg(token).arg(nb::str("[token]")).method(text, "replace"));
}

// What a failed service call gives: an error log (the message alone, or the
// message followed by the error's text) and a new empty list or dictionary.
struct OnFailure {
    const char* message;
    bool with_error;
    bool dict;
};

// The response of a service call turned into the operation's result.
using Finish = std::function<nb::object(nb::handle response)>;

// One operation: authenticate (its errors reach the caller), then build the
// request record `record`(**fields), await client.<operation>(request) and
// finish the response. An Exception raised on that way is logged and gives
// the empty result; cancellation and the other BaseExceptions propagate.
vx::Coro call_service(nb::handle self, vx::Name record, nb::dict fields, vx::Name operation, Finish finish,
                      OnFailure on_failure) {
    co_await vx::Call().method(self, "_ensure_authenticated");
    auto work = [&]() -> vx::Coro {
        vx::Local request = vx::Call().extra(fields)(globals[record]);
        vx::Local client = vx::getattr(self, "client");
        nb::object response = co_await vx::Call().arg(request).method(client, operation);
        co_return finish(response);
    };
    vx::Outcome outcome = co_await vx::attempt(work());
    co_return vx::recover(outcome, [&](nb::handle error) -> nb::object {
        nb::str text = on_failure.with_error ? logged_text(self, vx::message({on_failure.message, error}))
                                             : nb::str(on_failure.message);
        vx::log(vx::getattr(self, "_logger"), vx::Level::Error, text);
        if (on_failure.dict) return nb::dict();
        return nb::list();
    });
}

// ---------------------------------------------------------------------------
// Web search

vx::Coro retrieve(vx::Args a) {
    co_return co_await vx::Call()
        .arg(a["query"])
        .kw("query_filter", a["query_filter"])
        .kw("top_k", a["top_k"])
        .kw("result_type", a["result_type"])
        .kw("site", a["site"])
        .kw("engine", a["engine"])
        .extra(a["kwargs"])
        .super_method(cls, a["self"], "retrieve");
}

// query_filter, the extra keywords (a threshold among them) and top_k beyond
// the request's size play no part: the service's list comes back whole.
vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    if (!vx::truthy(query)) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, nb::str("Empty query provided to NimbrelWebRetriever"));
        co_return nb::list();
    }
    nb::dict fields;
    fields["query"] = query;
    fields["result_type"] = a["result_type"];
    fields["size"] = a["top_k"];
    fields["site"] = a["site"];
    fields["engine"] = a["engine"];
    co_return co_await call_service(
        self, "GetWebSearchResultsRequest", std::move(fields), "search_web",
        [&](nb::handle result) { return vx::Call().arg(result).arg(query).method(self, "_convert_to_chunks"); },
        {"Error retrieving web search results", false, false});
}

nb::object convert_to_chunks(vx::Args& a) {
    nb::handle self = a["self"], result = a["result"];
    if (!vx::truthy(result)) return nb::list();
    // A present "data" wins, even empty or None.
    nb::object items = vx::get(result, nb::str("data"), vx::get(result, nb::str("results"), nb::list()));
    nb::list chunks;
    if (!vx::truthy(items)) return chunks;
    Py_ssize_t idx = 0;
    vx::for_each(items, [&](nb::handle item) {
        chunks.append(vx::Call().arg(item).arg(nb::int_(idx++)).arg(a["query"]).method(self, "_create_chunk_from_item"));
    });
    return chunks;
}

// "<prefix><idx>_<hash(source)>": the interpreter's hash, so for a string it
// holds within one process only.
nb::str generated_id(const char* prefix, nb::handle idx, nb::handle source) {
    return vx::message({prefix, idx, "_", nb::int_(nb::hash(source))});
}

nb::object create_chunk_from_item(vx::Args& a) {
    nb::handle self = a["self"], item = a["item"], idx = a["idx"], query = a["query"];
    nb::object content = vx::get(item, nb::str("content"), nb::str(""));
    nb::object item_metadata = vx::get(item, nb::str("metadata"), nb::dict());
    nb::object source = vx::get(item_metadata, nb::str("source"), vx::get(item, nb::str("url"), nb::str("")));
    nb::object score = vx::get(item, nb::str("confidence_score"), vx::get(item, nb::str("score"), nb::none()));
    nb::object metadata =
        vx::Call().arg(item).arg(item_metadata).arg(query).arg(idx).arg(source).method(self, "_build_chunk_metadata");
    nb::object id = vx::get(item, nb::str("id"), generated_id("web_search_", idx, source));
    return vx::Call().kw("id", id).kw("content", content).kw("metadata", metadata).kw("score", score)(globals["Chunk"]);
}

nb::object build_chunk_metadata(vx::Args& a) {
    nb::handle item = a["item"], item_metadata = a["item_metadata"];
    nb::dict metadata;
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
nb::object urls(nb::handle response) { return vx::get(response, nb::str("urls"), nb::list()); }

vx::Coro search_urls(vx::Args a) {
    nb::dict fields;
    fields["query"] = a["query"];
    fields["size"] = a["top_k"];
    fields["site"] = a["site"];
    fields["engine"] = a["engine"];
    co_return co_await call_service(a["self"], "GetWebSearchUrlsRequest", std::move(fields), "search_web_urls", urls,
                                    {"Error retrieving web URLs: ", true, false});
}

vx::Coro map_website(vx::Args a) {
    nb::dict fields;
    fields["base_url"] = a["base_url"];
    fields["size"] = a["top_k"];
    fields["include_subdomains"] = a["include_subdomains"];
    fields["query"] = a["query"];
    co_return co_await call_service(a["self"], "GetWebSearchMapRequest", std::move(fields), "search_web_map", urls,
                                    {"Error mapping website: ", true, false});
}

vx::Coro fetch_page(vx::Args a) {
    nb::dict fields;
    fields["source"] = a["source"];
    fields["return_html"] = a["return_html"];
    fields["json_schema"] = a["json_schema"];
    // The page is the response itself, neither copied nor read.
    co_return co_await call_service(
        a["self"], "GetWebPageRequest", std::move(fields), "fetch_web_page", [](nb::handle page) { return nb::borrow(page); },
        {"Error fetching web page: ", true, true});
}

// One chunk per item under `key`: id "<id_prefix><idx>_<hash(source)>", the
// item's content and score, and the metadata source, query, rank and then
// `last_key`. Any failure drops the whole list.
nb::list page_chunks(nb::handle response, const char* key, const char* id_prefix, nb::handle source,
                     nb::handle query, const char* last_key, nb::handle last_value) {
    nb::list chunks;
    Py_ssize_t idx = 0;
    vx::for_each(vx::get(response, nb::str(key), nb::list()), [&](nb::handle item) {
        nb::int_ position(idx++);
        nb::dict metadata;
        metadata["source"] = source;
        metadata["query"] = query;
        metadata["rank"] = position + nb::int_(1);
        metadata[last_key] = last_value;
        chunks.append(vx::Call()
                          .kw("id", generated_id(id_prefix, position, source))
                          .kw("content", vx::get(item, nb::str("content"), nb::str("")))
                          .kw("metadata", metadata)
                          .kw("score", vx::get(item, nb::str("score"), nb::none()))(globals["Chunk"]));
    });
    return chunks;
}

vx::Coro get_page_snippets(vx::Args a) {
    nb::dict fields;
    fields["query"] = a["query"];
    fields["source"] = a["source"];
    fields["size"] = a["top_k"];
    fields["snippet_style"] = a["snippet_style"];
    fields["json_schema"] = a["json_schema"];
    co_return co_await call_service(
        a["self"], "GetWebPageSnippetsRequest", std::move(fields), "get_web_page_snippets",
        [&](nb::handle response) {
            return page_chunks(response, "snippets", "snippet_", a["source"], a["query"], "snippet_style",
                               a["snippet_style"]);
        },
        {"Error extracting page snippets: ", true, false});
}

vx::Coro get_page_keypoints(vx::Args a) {
    nb::dict fields;
    fields["query"] = a["query"];
    fields["source"] = a["source"];
    fields["size"] = a["top_k"];
    fields["json_schema"] = a["json_schema"];
    co_return co_await call_service(
        a["self"], "GetWebPageKeypointsRequest", std::move(fields), "get_web_page_keypoints",
        [&](nb::handle response) {
            return page_chunks(response, "keypoints", "keypoint_", a["source"], a["query"], "type", nb::str("keypoint"));
        },
        {"Error extracting page keypoints: ", true, false});
}

// ---------------------------------------------------------------------------

constexpr char kQueryFilter[] = "FilterClause | QueryFilter | None";
constexpr char kSite[] = "str | list[str] | None";

// The search parameters after `query`, shared by retrieve, its overloads and the hook.
std::vector<vx::Param> search_params(vx::Param query, const char* returns) {
    return {"self",
            query,
            vx::arg("query_filter", nb::none()).ann(kQueryFilter),
            vx::arg("top_k", globals["NIMBREL_DEFAULT_TOP_K"]).ann("int"),
            vx::arg("result_type", "snippets").ann("NimbrelResultType"),
            vx::arg("site", nb::none()).ann(kSite),
            vx::arg("engine", nb::none()).ann("str | None"),
            vx::kwargs("kwargs").ann("Any"),
            vx::returns(returns)};
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.nimbrel_retriever", false) {
    m.attr("__doc__") = "Web search retrieval and page tools over the Nimbrel web-search service.";
    m.attr("asyncio") = vx::import("asyncio");
    m.attr("os") = vx::import("os");
    vx::reexport(m, "typing", {"Any", "overload"});
    vx::reexport(m, "nimbrel_sdk.models",
                 {"GetWebPageKeypointsRequest", "GetWebPageRequest", "GetWebPageSnippetsRequest", "GetWebSearchMapRequest",
                  "GetWebSearchResultsRequest", "GetWebSearchUrlsRequest"});
    vx::reexport(m, "nimbrel_sdk.web_client", {"WebSearchClient"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter"});
    vx::reexport(m, "vexo_retrieval.constants",
                 {"NIMBREL_DEFAULT_KEYPOINT_COUNT", "NIMBREL_DEFAULT_MAP_SIZE", "NIMBREL_DEFAULT_SNIPPET_COUNT",
                  "NIMBREL_DEFAULT_TOP_K", "NimbrelResultType", "NimbrelSnippetStyle"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.retriever", {"BaseRetriever"});
    globals.bind(m);

    nb::handle classmethod = reinterpret_cast<PyObject*>(&PyClassMethod_Type);
    vx::ClassBody body(m, "NimbrelWebRetriever",
                       "Answers queries with the Nimbrel web-search service's results as chunks, and offers its page "
                       "tools. Authenticates once, on the first call that reaches the service (or in create).");
    body.def("__init__",
             {"self", vx::arg("base_url", nb::none()).ann("str | None"), vx::arg("token", nb::none()).ann("str | None"),
              vx::returns("None")},
             init, "Takes the service address and token, else NIMBREL_BASE_URL and NIMBREL_TOKEN. Makes no call.")
        .def("create",
             {"cls", vx::arg("base_url", nb::none()).ann("str | None"), vx::arg("token", nb::none()).ann("str | None"),
              vx::returns("NimbrelWebRetriever")},
             create, "A new instance, already authenticated.")
        .decorate("create", classmethod)
        .def("_ensure_authenticated", {"self", vx::returns("None")}, ensure_authenticated,
             "Authenticate once per instance; concurrent first calls make one attempt.")
        .def("retrieve", search_params(vx::arg("query", nb::none()).ann("str | list[str] | None"),
                                       "list[Chunk] | list[list[Chunk]]"),
             retrieve, "Search the web for one query, or for each query of a list concurrently.")
        .def("_retrieve_single", search_params(vx::arg("query", nb::none()).ann("str | None"), "list[Chunk]"),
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
             {"self", vx::arg("query").ann("str"), vx::arg("top_k", globals["NIMBREL_DEFAULT_TOP_K"]).ann("int"),
              vx::arg("site", nb::none()).ann(kSite), vx::arg("engine", nb::none()).ann("str | None"),
              vx::returns("list[str]")},
             search_urls, "URLs that match a query.")
        .def("map_website",
             {"self", vx::arg("base_url").ann("str"), vx::arg("top_k", globals["NIMBREL_DEFAULT_MAP_SIZE"]).ann("int"),
              vx::arg("include_subdomains", false).ann("bool"), vx::arg("query", nb::none()).ann("str | None"),
              vx::returns("list[str]")},
             map_website, "The URLs of a site (base_url is the site, not the service).")
        .def("fetch_page",
             {"self", vx::arg("source").ann("str"), vx::arg("return_html", false).ann("bool"),
              vx::arg("json_schema", nb::none()).ann("dict[str, Any] | None"), vx::returns("dict[str, Any]")},
             fetch_page, "One page, as the service returns it.")
        .def("get_page_snippets",
             {"self", vx::arg("query").ann("str"), vx::arg("source").ann("str"),
              vx::arg("top_k", globals["NIMBREL_DEFAULT_SNIPPET_COUNT"]).ann("int"),
              vx::arg("snippet_style", "paragraph").ann("NimbrelSnippetStyle"),
              vx::arg("json_schema", nb::none()).ann("dict[str, Any] | None"), vx::returns("list[Chunk]")},
             get_page_snippets, "Snippets of one page that answer a query, as chunks.")
        .def("get_page_keypoints",
             {"self", vx::arg("query").ann("str"), vx::arg("source").ann("str"),
              vx::arg("top_k", globals["NIMBREL_DEFAULT_KEYPOINT_COUNT"]).ann("int"),
              vx::arg("json_schema", nb::none()).ann("dict[str, Any] | None"), vx::returns("list[Chunk]")},
             get_page_keypoints, "Key points of one page about a query, as chunks.");
    cls = vx::define_class(m, body, nb::make_tuple(over_list_of(m.attr("BaseRetriever"), m.attr("Chunk"))));
    vx::declare_overloads(vx::getattr(cls, "retrieve"),
                          {search_params(vx::arg("query").ann("str"), "list[Chunk]"),
                           search_params(vx::arg("query").ann("list[str]"), "list[list[Chunk]]"),
                           search_params(vx::arg("query", nb::none()).ann("None"), "list[Chunk]")});
}
