"""The web-search retriever and its page tools, over a real local web-search service.

Most cases run the retriever against ``WebSearchServer`` (aiohttp on 127.0.0.1)
through the client's HTTP transport; a few use the client's in-process backend,
which keeps the request records themselves.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
import typing
import uuid

import pytest
from conftest import untyped
from nimbrel_sdk import InMemoryWebSearchBackend, NimbrelAPIError, NimbrelAuthenticationError, WebPage, register_backend, unregister_backend
from vexo_core.schema import Chunk
from vexo_core.schema.component import is_main
from vexo_datastore.core.filters import eq
from web_search_server import Reply, WebSearchServer, json_reply, text_reply

from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.nimbrel_retriever import NimbrelWebRetriever
from vexo_retrieval.retriever.retriever import BaseRetriever

TOKEN = "tok-RECOGNISABLE-7f3a9c"
LOGGER = "NimbrelWebRetriever"
SEARCH_FAILED = "Error retrieving web search results"
EMPTY_QUERY = "Empty query provided to NimbrelWebRetriever"

PAGES = [
    WebPage(
        url="https://tea.example.com/green",
        title="Green tea",
        content="Green tea is steamed soon after picking.\n\nGreen tea is brewed below boiling.",
        published_date="2024-05-01",
        author="Ann",
    ),
    WebPage(url="https://tea.example.com/black", title="Black tea", content="Black tea is fully oxidised.\n\nIt makes a strong cup."),
    WebPage(url="https://coffee.example.org/espresso", title="Espresso", content="Espresso forces hot water through coffee."),
]


@pytest.fixture
def backend():
    return InMemoryWebSearchBackend(pages=PAGES, token=TOKEN)


@pytest.fixture
def logs(caplog):
    """The retriever's log records as (level name, message)."""
    caplog.set_level(logging.DEBUG)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def serve(backend, scenario, **options):
    """Run ``scenario(server)`` against a fresh local web-search service and return its result."""

    async def go():
        async with WebSearchServer(backend, **options) as server:
            return await scenario(server)

    return asyncio.run(go())


async def until(condition):
    """Waits, however slowly the loop runs (a debug mode, a sanitizer), until condition() holds; a
    condition that never holds fails the test instead of hanging it."""
    async with asyncio.timeout(60):
        while not condition():
            await asyncio.sleep(0.001)


def on_server(backend, call, **options):
    """Serve, await ``call(retriever)`` on a new retriever and return (result or error, server)."""

    async def scenario(server):
        retriever = NimbrelWebRetriever(server.url, TOKEN)
        try:
            return await call(retriever), server
        except Exception as error:  # the test inspects it
            return error, server

    return serve(backend, scenario, **options)


@pytest.fixture
def in_process(backend):
    """The base URL of the in-process backend, registered for this test only."""
    url = f"memory://web-{uuid.uuid4().hex}"
    register_backend(url, backend)
    yield url
    unregister_backend(url)


def item(**fields):
    return {"content": "c", "url": "https://a.example/x", **fields}


# ---------------------------------------------------------------------------
# Shape


OPERATIONS = [
    "__init__",
    "create",
    "_ensure_authenticated",
    "retrieve",
    "_retrieve_single",
    "_convert_to_chunks",
    "_create_chunk_from_item",
    "_build_chunk_metadata",
    "search_urls",
    "map_website",
    "fetch_page",
    "get_page_snippets",
    "get_page_keypoints",
]

SEARCH = "(self, query=None, query_filter=None, top_k=5, result_type='snippets', site=None, engine=None, **kwargs)"
SIGNATURES = {
    "__init__": "(self, base_url=None, token=None)",
    "create": "(base_url=None, token=None)",
    "_ensure_authenticated": "(self)",
    "retrieve": SEARCH,
    "_retrieve_single": SEARCH,
    "_convert_to_chunks": "(self, result, query)",
    "_create_chunk_from_item": "(self, item, idx, query)",
    "_build_chunk_metadata": "(self, item, item_metadata, query, idx, source)",
    "search_urls": "(self, query, top_k=5, site=None, engine=None)",
    "map_website": "(self, base_url, top_k=20, include_subdomains=False, query=None)",
    "fetch_page": "(self, source, return_html=False, json_schema=None)",
    "get_page_snippets": "(self, query, source, top_k=3, snippet_style='paragraph', json_schema=None)",
    "get_page_keypoints": "(self, query, source, top_k=3, json_schema=None)",
}
ORDINARY = {"__init__", "_convert_to_chunks", "_create_chunk_from_item", "_build_chunk_metadata"}


def test_class_shape():
    cls = NimbrelWebRetriever
    assert cls.__module__ == "vexo_retrieval.retriever.nimbrel_retriever"
    assert cls.__orig_bases__ == (BaseRetriever[list[Chunk]],)
    assert [name for name in vars(cls) if name in SIGNATURES] == OPERATIONS
    assert isinstance(vars(cls)["create"], classmethod)
    for name in OPERATIONS:
        method = getattr(cls, name)
        assert untyped(method) == SIGNATURES[name], name
        assert inspect.iscoroutinefunction(method) == (name not in ORDINARY), name
        typing.get_type_hints(method)  # every annotation resolves in the module
    assert not is_main(cls.retrieve) and is_main(BaseRetriever.retrieve)
    hints = typing.get_type_hints(cls.retrieve)
    assert hints["top_k"] is int and hints["query"] == str | list[str] | None


def test_retrieve_declares_three_result_shapes():
    overloads = typing.get_overloads(NimbrelWebRetriever.retrieve)
    shapes = [(sig.parameters["query"].annotation, sig.return_annotation) for sig in map(inspect.signature, overloads)]
    assert shapes == [(str, list[Chunk]), (list[str], list[list[Chunk]]), (None, list[Chunk])]
    assert not any(is_main(f) for f in overloads)


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "base_url, token, env, expected",
    [
        ("http://arg", "t", {"NIMBREL_BASE_URL": "http://env", "NIMBREL_TOKEN": "env-t"}, ("http://arg", "t")),
        ("", "", {"NIMBREL_BASE_URL": "http://env", "NIMBREL_TOKEN": "env-t"}, ("http://env", "env-t")),
        (None, None, {"NIMBREL_BASE_URL": "http://env", "NIMBREL_TOKEN": "env-t"}, ("http://env", "env-t")),
        ("   ", "  ", {}, ("   ", "  ")),  # only emptiness counts
        (None, None, {}, "base"),
        ("", "t", {"NIMBREL_BASE_URL": ""}, "base"),
        (None, None, {"NIMBREL_TOKEN": "env-t"}, "base"),
        ("", "", {}, "base"),  # the address is tested first
        ("http://a", None, {}, "token"),
        ("http://a", "", {"NIMBREL_TOKEN": ""}, "token"),
    ],
)
def test_address_and_token_from_arguments_else_environment(monkeypatch, base_url, token, env, expected):
    for name in ("NIMBREL_BASE_URL", "NIMBREL_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    if isinstance(expected, str):
        with pytest.raises(RetrievalValueError) as caught:
            NimbrelWebRetriever(base_url, token)
        wanted = {
            "base": "The base URL is missing. Provide base_url or set the NIMBREL_BASE_URL environment variable, and retry.",
            "token": "The token is missing. Provide token or set the NIMBREL_TOKEN environment variable, and retry.",
        }[expected]
        assert caught.value.message == str(caught.value) == wanted
        assert isinstance(caught.value, ValueError)
        return
    retriever = NimbrelWebRetriever(base_url=base_url, token=token)
    assert (retriever.base_url, retriever._token) == expected
    assert retriever.client.base_url == expected[0]
    assert retriever._authenticated is False and isinstance(retriever._auth_lock, asyncio.Lock)
    assert retriever._logger.name == LOGGER


def test_construction_makes_no_call_and_create_authenticates(backend, in_process):
    retriever = NimbrelWebRetriever(in_process, TOKEN)
    assert backend.auth_calls == 0 and not retriever._authenticated

    class Tuned(NimbrelWebRetriever):
        pass

    made = asyncio.run(Tuned.create(base_url=in_process, token=TOKEN))
    assert type(made) is Tuned and made._authenticated and backend.auth_calls == 1
    assert made._logger.name == "Tuned"


def test_create_over_http_and_its_failures(backend):
    async def scenario(server):
        made = await NimbrelWebRetriever.create(server.url, TOKEN)
        with pytest.raises(NimbrelAuthenticationError):
            await NimbrelWebRetriever.create(server.url, "wrong-token")
        with pytest.raises(RetrievalValueError):
            await NimbrelWebRetriever.create(None, TOKEN)
        return made, server.auth_calls, server.requests

    made, auth_calls, requests = serve(backend, scenario)
    assert made._authenticated and auth_calls == 2 and requests == []


# ---------------------------------------------------------------------------
# Search


def test_search_results_become_chunks_over_http(backend, logs):
    chunks, server = on_server(backend, lambda r: r.retrieve("green tea"))
    assert server.searches() == [{"query": "green tea", "result_type": "snippets", "size": 5, "site": None, "engine": None}]
    assert server.auth_calls == 1 and server.requests[0].headers["Authorization"] == "Bearer session-1"
    assert [c.id for c in chunks] == ["result-0", "result-1"]
    first = chunks[0]
    assert first.content == "Green tea is steamed soon after picking.\nGreen tea is brewed below boiling."
    assert first.score == 1.0
    assert list(first.metadata.items()) == [
        ("source", "https://tea.example.com/green"),
        ("title", "Green tea"),
        ("query", "green tea"),
        ("rank", 1),
        ("id", "result-0"),
        ("source_type", "web"),
        ("published_date", "2024-05-01"),
        ("author", "Ann"),
    ]
    assert chunks[1].metadata["rank"] == 2 and "author" not in chunks[1].metadata
    assert logs() == []


def test_arguments_reach_the_request_unchanged_and_nothing_is_cut(backend):
    many = json_reply({"data": [item(id=f"r{i}", score=0.01 * i) for i in range(7)]})

    async def call(retriever):
        return await retriever.retrieve(
            "tea",
            query_filter=eq("metadata.topic", "x"),
            top_k=3,
            result_type="summary",
            site=["tea.example.com", "coffee.example.org"],
            engine="engine-b",
            threshold=0.9,
            anything="else",
        )

    async def scenario(server):
        server.replies["search_web"] = many
        return await call(NimbrelWebRetriever(server.url, TOKEN)), server

    chunks, server = serve(backend, scenario)
    assert server.searches() == [
        {"query": "tea", "result_type": "summary", "size": 3, "site": ["tea.example.com", "coffee.example.org"], "engine": "engine-b"}
    ]
    # Seven items for top_k 3, and the threshold is not applied.
    assert [c.id for c in chunks] == [f"r{i}" for i in range(7)]


def test_batch_keeps_query_order_with_an_empty_query_in_it(backend, logs):
    result, server = on_server(backend, lambda r: r.retrieve(["espresso", "", "black tea"]))
    assert [[c.metadata["source"] for c in inner] for inner in result] == [
        ["https://coffee.example.org/espresso"],
        [],
        ["https://tea.example.com/black", "https://tea.example.com/green"],
    ]
    assert server.auth_calls == 1 and len(server.searches()) == 2
    assert logs() == [("WARNING", EMPTY_QUERY)]


@pytest.mark.parametrize("query", ["", None, []])
def test_empty_query_makes_no_call(backend, logs, query):
    result, server = on_server(backend, lambda r: r.retrieve(query))
    assert result == [] and server.auth_calls == 0 and server.requests == []
    assert logs() == ([] if query == [] else [("WARNING", EMPTY_QUERY)])


def test_a_blank_query_is_sent_like_any_other(backend, logs):
    result, server = on_server(backend, lambda r: r.retrieve("   "))
    assert result == [] and server.searches()[0]["query"] == "   " and logs() == []


# ---------------------------------------------------------------------------
# Search responses turned into chunks


@pytest.fixture
def bare(in_process):
    return NimbrelWebRetriever(in_process, TOKEN)


@pytest.mark.parametrize(
    "response, ids",
    [
        (None, []),
        ({}, []),
        ({"data": [], "results": [item(id="r")]}, []),  # a present "data" wins, even empty
        ({"data": None, "results": [item(id="r")]}, []),
        ({"results": [item(id="r")]}, ["r"]),
        ({"data": [item(id="a"), item(id="b")], "results": [item(id="r")]}, ["a", "b"]),
        ({"other": 1}, []),
    ],
)
def test_items_come_from_data_else_results(bare, response, ids):
    assert [c.id for c in bare._convert_to_chunks(response, "q")] == ids


def test_ids_sources_and_scores(bare):
    chunks = bare._convert_to_chunks(
        {
            "data": [
                {"url": "https://u", "metadata": {"source": "https://s"}, "confidence_score": 0.7, "score": 0.1},
                {"id": "svc-1", "url": "https://u", "score": 0.4},
                {"confidence_score": None, "score": 0.9},
                {},
            ]
        },
        "q",
    )
    assert [c.id for c in chunks] == [f"web_search_0_{hash('https://s')}", "svc-1", f"web_search_2_{hash('')}", f"web_search_3_{hash('')}"]
    assert [c.metadata["id"] for c in chunks] == ["", "svc-1", "", ""]
    assert [c.metadata["source"] for c in chunks] == ["https://s", "https://u", "", ""]
    assert [c.score for c in chunks] == [0.7, 0.4, None, None]
    assert [c.content for c in chunks] == ["", "", "", ""]
    assert chunks[3].metadata == {"source": "", "title": "", "query": "q", "rank": 4, "id": ""}


def test_optional_metadata_keeps_empty_values_and_drops_none(bare):
    meta = {"source_type": "", "file_id": 0, "created_at": None, "updated_at": False, "title": "inner"}
    chunk = bare._create_chunk_from_item({"metadata": meta, "title": "outer", "published_date": None, "author": ""}, 0, "q")
    assert list(chunk.metadata.items()) == [
        ("source", ""),
        ("title", "inner"),
        ("query", "q"),
        ("rank", 1),
        ("id", ""),
        ("source_type", ""),
        ("file_id", 0),
        ("updated_at", False),
        ("author", ""),
    ]
    assert bare._create_chunk_from_item({"title": "outer"}, 4, "q").metadata["title"] == "outer"


# ---------------------------------------------------------------------------
# Failures of the search


@pytest.mark.parametrize(
    "reply",
    [
        text_reply("service down", status=500),
        text_reply("<html>not json</html>", content_type="text/html"),
        text_reply("{not json", content_type="application/json"),
        json_reply([1, 2, 3]),
        json_reply({"data": [item(id="a"), 7]}),  # one item that is not a mapping spoils the query
        json_reply({"data": [item(metadata="not a mapping")]}),
        json_reply({"data": [item(id="a"), item(metadata={"source": ["unhashable"]})]}),
        json_reply({"data": [item(id="ok"), item(content=5)]}),  # Chunk refuses the content
        json_reply({"data": [item(id=None)]}),
        json_reply({"data": "garbage"}),
    ],
    ids=["500", "html", "broken-json", "list", "item-not-mapping", "metadata-not-mapping", "unhashable-source",
         "bad-content", "id-none", "data-string"],
)
def test_a_failed_search_gives_an_empty_list_and_one_error_log(backend, logs, reply):
    async def scenario(server):
        server.replies["search_web"] = reply
        retriever = NimbrelWebRetriever(server.url, TOKEN)
        return await retriever.retrieve("tea"), await retriever.retrieve(["tea", "coffee"])

    single, batch = serve(backend, scenario)
    assert single == [] and batch == [[], []]
    assert logs() == [("ERROR", SEARCH_FAILED)] * 3


@pytest.mark.parametrize(
    "call, operation, message",
    [
        (lambda r: r.retrieve("tea", top_k=0), "search_web", SEARCH_FAILED),
        (lambda r: r.search_urls("tea", top_k=0), "search_web_urls", "Error retrieving web URLs: "),
        (lambda r: r.get_page_snippets("q", ["not", "a", "url"]), "get_web_page_snippets", "Error extracting page snippets: "),
    ],
)
def test_a_request_the_record_refuses_is_logged_without_a_call(backend, logs, call, operation, message):
    result, server = on_server(backend, call)
    assert result == [] and server.searches(operation) == []
    [(level, logged)] = logs()
    assert level == "ERROR" and logged.startswith(message)


def test_an_unreachable_service_fails_authentication_not_silently():
    async def scenario():
        retriever = NimbrelWebRetriever("http://127.0.0.1:9", TOKEN)  # discard port: nothing listens
        with pytest.raises(Exception) as caught:
            await retriever.retrieve("tea")
        return caught.value, retriever

    error, retriever = asyncio.run(scenario())
    assert not isinstance(error, RetrievalValueError) and not retriever._authenticated


# ---------------------------------------------------------------------------
# Authentication


def test_concurrent_first_calls_authenticate_once(backend):
    async def call(retriever):
        return await asyncio.gather(
            retriever.retrieve("green tea"),
            retriever.retrieve("espresso"),
            retriever.retrieve(["black tea", "coffee"]),
            retriever.search_urls("tea"),
            retriever.get_page_keypoints("oxidised", "https://tea.example.com/black"),
        )

    (green, espresso, batch, urls, keypoints), server = on_server(backend, call, auth_delay=0.05)
    assert server.auth_calls == 1
    assert [c.id for c in green] == ["result-0", "result-1"] and len(espresso) == 1
    assert [len(inner) for inner in batch] == [2, 1]
    assert urls == ["https://tea.example.com/green", "https://tea.example.com/black"]
    assert [k.content for k in keypoints] == ["Black tea is fully oxidised."]


def test_an_authentication_failure_reaches_the_caller_and_is_tried_again(backend, logs):
    async def scenario(server):
        retriever = NimbrelWebRetriever(server.url, TOKEN)
        outcomes = []
        with pytest.raises(NimbrelAuthenticationError):
            await retriever.retrieve("tea")
        outcomes.append(retriever._authenticated)
        # Concurrent callers queued behind a failure each make their own attempt.
        before = server.auth_calls
        results = await asyncio.gather(retriever.retrieve("a"), retriever.fetch_page("b"), return_exceptions=True)
        outcomes.append([type(r).__name__ for r in results])
        outcomes.append(server.auth_calls - before)
        server.refuse_auth = False
        outcomes.append(len(await retriever.retrieve("tea")))
        outcomes.append(retriever._authenticated)
        return outcomes, server

    outcomes, server = serve(backend, scenario, refuse_auth=True)
    assert outcomes == [False, ["NimbrelAuthenticationError"] * 2, 2, 2, True]
    assert server.auth_calls == 4
    assert server.searches() == [{"query": "tea", "result_type": "snippets", "size": 5, "site": None, "engine": None}]
    assert logs() == []


def test_an_authentication_failure_ends_the_whole_batch(backend, logs):
    error, server = on_server(backend, lambda r: r.retrieve(["tea", "coffee"]), refuse_auth=True)
    assert isinstance(error, NimbrelAuthenticationError) and server.searches() == [] and logs() == []


@pytest.mark.parametrize("status", [307, 308])
def test_the_authentication_follows_no_redirect(backend, status):
    """A redirect that keeps the method would post the token again, wherever the service points."""

    async def scenario(server):
        async with WebSearchServer(backend) as elsewhere:
            server.replies["authenticate"] = Reply(status=status, headers={"Location": f"{elsewhere.url}/authenticate"})
            retriever = NimbrelWebRetriever(server.url, TOKEN)
            with pytest.raises(NimbrelAPIError):
                await retriever.retrieve("tea")
            return elsewhere.auth_calls, retriever._authenticated

    assert serve(backend, scenario) == (0, False)


def test_an_authenticated_instance_takes_no_lock(backend):
    async def call(retriever):
        await retriever._ensure_authenticated()
        async with retriever._auth_lock:  # held elsewhere: must not matter any more
            return await asyncio.wait_for(retriever.retrieve("espresso"), 5)

    chunks, server = on_server(backend, call)
    assert len(chunks) == 1 and server.auth_calls == 1


def test_a_host_running_each_call_under_its_own_loop(backend, in_process):
    """Calls that queued on the lock under one event loop, whose authentication
    failed, leave the lock bound to that loop; the next loop's must still work."""
    accepted = backend.authenticate

    async def slow_authenticate(token):
        await asyncio.sleep(0)  # the other call finds the lock held and waits on it
        return await accepted(token)

    backend.authenticate = slow_authenticate
    retriever = NimbrelWebRetriever(in_process, TOKEN)

    async def together():
        return await asyncio.gather(
            retriever.retrieve("steamed"), retriever.search_urls("espresso"), return_exceptions=True
        )

    backend.token = "another"
    assert [type(r) for r in asyncio.run(together())] == [NimbrelAuthenticationError] * 2
    backend.token = TOKEN
    chunks, urls = asyncio.run(together())
    assert [c.metadata["source"] for c in chunks] == ["https://tea.example.com/green"]
    assert urls == ["https://coffee.example.org/espresso"]
    assert backend.auth_calls == 3 and retriever._authenticated


def test_cancellation_propagates_and_leaves_the_instance_usable(backend, logs):
    async def scenario(server):
        retriever = NimbrelWebRetriever(server.url, TOKEN)
        # Cancelled while authenticating: the lock is released, the instance still unauthenticated.
        server.auth_delay = 5
        task = asyncio.ensure_future(retriever.retrieve("tea"))
        await until(lambda: server.auth_calls == 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        state = [retriever._auth_lock.locked(), retriever._authenticated]
        # Cancelled while searching: not turned into an empty result.
        server.auth_delay = 0
        server.replies["search_web"] = Reply(delay=5)
        task = asyncio.ensure_future(retriever.retrieve("tea"))
        await until(lambda: server.searches())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        state.append(retriever._authenticated)
        return state

    assert serve(backend, scenario) == [False, False, True]
    assert logs() == []


# ---------------------------------------------------------------------------
# Page tools


@pytest.mark.parametrize(
    "tool, args, operation, request_fields",
    [
        ("search_urls", ("tea",), "search_web_urls", {"query": "tea", "size": 5, "site": None, "engine": None}),
        ("map_website", ("tea.example.com",), "search_web_map",
         {"base_url": "tea.example.com", "size": 20, "include_subdomains": False, "query": None}),
        ("fetch_page", ("https://tea.example.com/black",), "fetch_web_page",
         {"source": "https://tea.example.com/black", "return_html": False, "json_schema": None}),
        ("get_page_snippets", ("tea", "https://tea.example.com/black"), "get_web_page_snippets",
         {"query": "tea", "source": "https://tea.example.com/black", "size": 3, "snippet_style": "paragraph", "json_schema": None}),
        ("get_page_keypoints", ("tea", "https://tea.example.com/black"), "get_web_page_keypoints",
         {"query": "tea", "source": "https://tea.example.com/black", "size": 3, "json_schema": None}),
    ],
)
def test_tool_defaults_make_the_request(backend, in_process, tool, args, operation, request_fields):
    retriever = NimbrelWebRetriever(in_process, TOKEN)
    asyncio.run(getattr(retriever, tool)(*args))
    assert [(op, record.model_dump()) for op, record in backend.requests] == [(operation, request_fields)]
    assert backend.auth_calls == 1


def test_tool_arguments_reach_the_request_unchanged(backend, in_process):
    retriever = NimbrelWebRetriever(in_process, TOKEN)
    schema = {"type": "object"}

    async def calls():
        await retriever.search_urls("", 2, ["tea.example.com"], "engine-b")  # an empty query is sent
        await retriever.map_website("https://example.com", 7, True, "tea")
        await retriever.fetch_page("https://tea.example.com/black", True, schema)
        await retriever.get_page_snippets("", "https://tea.example.com/black", 1, "sentence", schema)
        await retriever.get_page_keypoints("cup", "https://tea.example.com/black", 2, schema)

    asyncio.run(calls())
    assert [record.model_dump() for _, record in backend.requests] == [
        {"query": "", "size": 2, "site": ["tea.example.com"], "engine": "engine-b"},
        {"base_url": "https://example.com", "size": 7, "include_subdomains": True, "query": "tea"},
        {"source": "https://tea.example.com/black", "return_html": True, "json_schema": schema},
        {"query": "", "source": "https://tea.example.com/black", "size": 1, "snippet_style": "sentence", "json_schema": schema},
        {"query": "cup", "source": "https://tea.example.com/black", "size": 2, "json_schema": schema},
    ]
    assert retriever.base_url == in_process  # the site mapped is not the service address


def test_fetch_page_returns_the_service_mapping_itself(backend, in_process):
    page = {"url": "https://x", "content": "body"}

    async def fetch(request):
        return page

    backend.fetch_web_page = fetch
    assert asyncio.run(NimbrelWebRetriever(in_process, TOKEN).fetch_page("https://x")) is page


def test_url_tools_over_http(backend):
    seven = [f"https://tea.example.com/{i}" for i in range(7)]

    async def scenario(server):
        retriever = NimbrelWebRetriever(server.url, TOKEN)
        found = [
            await retriever.search_urls("tea", site="tea.example.com"),
            await retriever.map_website("example.com", include_subdomains=True),
        ]
        for body in ({"urls": seven}, {}, {"urls": None}):
            server.replies["search_web_urls"] = server.replies["search_web_map"] = json_reply(body)
            found.append([await retriever.search_urls("tea"), await retriever.map_website("tea.example.com")])
        return found

    found = serve(backend, scenario)
    assert found[0] == ["https://tea.example.com/green", "https://tea.example.com/black"]
    assert found[1] == ["https://tea.example.com/green", "https://tea.example.com/black"]
    # Everything the service lists, beyond top_k; nothing when "urls" is absent; None as given.
    assert found[2:] == [[seven, seven], [[], []], [None, None]]


def test_snippets_and_keypoints_as_chunks(backend):
    source = "https://tea.example.com/green"
    three = {"snippets": [{"content": "one", "score": 0.9}, {"content": "two"}, {"score": 0.5}]}

    async def scenario(server):
        retriever = NimbrelWebRetriever(server.url, TOKEN)
        live = await retriever.get_page_snippets("green tea", source, snippet_style="sentence")
        server.replies["get_web_page_snippets"] = json_reply(three)
        scripted = await retriever.get_page_snippets("q", source, snippet_style="sentence")
        points = await retriever.get_page_keypoints("boiling", source)
        return live, scripted, points

    live, scripted, points = serve(backend, scenario)
    assert [c.content for c in live] == ["Green tea is steamed soon after picking.", "Green tea is brewed below boiling."]
    assert [c.id for c in scripted] == [f"snippet_{i}_{hash(source)}" for i in range(3)]
    assert [(c.content, c.score) for c in scripted] == [("one", 0.9), ("two", None), ("", 0.5)]
    assert [list(c.metadata.items()) for c in scripted] == [
        [("source", source), ("query", "q"), ("rank", i + 1), ("snippet_style", "sentence")] for i in range(3)
    ]
    assert [c.id for c in points] == [f"keypoint_0_{hash(source)}"]
    assert points[0].content == "Green tea is brewed below boiling."
    assert points[0].metadata == {"source": source, "query": "boiling", "rank": 1, "type": "keypoint"}


TOOL_CALLS = {
    "search_urls": (lambda r: r.search_urls("tea"), "search_web_urls", "Error retrieving web URLs: ", []),
    "map_website": (lambda r: r.map_website("example.com"), "search_web_map", "Error mapping website: ", []),
    "fetch_page": (lambda r: r.fetch_page("https://x"), "fetch_web_page", "Error fetching web page: ", {}),
    "get_page_snippets": (lambda r: r.get_page_snippets("q", "https://x"), "get_web_page_snippets",
                          "Error extracting page snippets: ", []),
    "get_page_keypoints": (lambda r: r.get_page_keypoints("q", "https://x"), "get_web_page_keypoints",
                           "Error extracting page keypoints: ", []),
}


@pytest.mark.parametrize("tool", TOOL_CALLS)
def test_a_failed_tool_logs_its_prefix_and_the_error(backend, logs, tool):
    call, operation, prefix, empty = TOOL_CALLS[tool]

    async def scenario(server):
        server.replies[operation] = text_reply("boom", status=500)
        return await call(NimbrelWebRetriever(server.url, TOKEN))

    result = serve(backend, scenario)
    assert result == empty and type(result) is type(empty)
    assert logs() == [("ERROR", f"{prefix}The service answered 500: boom")]


@pytest.mark.parametrize(
    "operation, body",
    [
        ("get_web_page_snippets", {"snippets": [{"content": "a"}, "not a mapping", {"content": "c"}]}),
        ("get_web_page_snippets", {"snippets": "not a list"}),
        ("get_web_page_snippets", {"snippets": None}),
        ("get_web_page_keypoints", {"keypoints": [{"content": 5}]}),
    ],
)
def test_a_bad_item_drops_the_whole_tool_result(backend, logs, operation, body):
    async def scenario(server):
        server.replies[operation] = json_reply(body)
        retriever = NimbrelWebRetriever(server.url, TOKEN)
        return await getattr(retriever, "get_page_snippets" if "snippets" in operation else "get_page_keypoints")("q", "s")

    assert serve(backend, scenario) == []
    [(level, message)] = logs()
    assert level == "ERROR" and message.startswith("Error extracting page ")


@pytest.mark.parametrize("tool", TOOL_CALLS)
def test_an_authentication_failure_raises_out_of_every_tool(backend, logs, tool):
    call = TOOL_CALLS[tool][0]
    error, server = on_server(backend, call, refuse_auth=True)
    assert isinstance(error, NimbrelAuthenticationError) and server.requests == [] and logs() == []


# ---------------------------------------------------------------------------
# The token stays secret


# Without an access token issued, the client's bearer is the token itself.
@pytest.mark.parametrize("access_token", [None, "session-RECOGNISABLE-41c2"])
def test_the_token_never_reaches_a_log_or_a_message(backend, caplog, monkeypatch, access_token):
    caplog.set_level(logging.DEBUG)
    seen: list[str] = []

    def echo_headers(headers):
        # A careless service quoting what it received, bearer included.
        return json.dumps({"error": "bad request", "headers": headers}).encode()

    async def scenario(server):
        for operation in ("search_web", *(spec[1] for spec in TOOL_CALLS.values())):
            server.replies[operation] = Reply(status=500, body=echo_headers)
        retriever = NimbrelWebRetriever(server.url, TOKEN)
        seen.append(repr(retriever))
        assert await retriever.retrieve("tea") == []
        for call, *_ in TOOL_CALLS.values():
            seen.append(repr(await call(retriever)))
        wrong = NimbrelWebRetriever(server.url, TOKEN + "-wrong")
        attempts = [wrong.retrieve("tea"), NimbrelWebRetriever.create(server.url, TOKEN + "-wrong")]
        for attempt in attempts:
            try:
                await attempt
            except Exception as error:
                seen.extend([str(error), repr(error)])
        # A service failing the authentication with an answer that quotes what it was sent.
        server.replies["authenticate"] = Reply(status=500, body=echo_headers)
        try:
            await NimbrelWebRetriever(server.url, TOKEN).search_urls("tea")
        except Exception as error:
            seen.extend([str(error), repr(error)])
        return server

    server = serve(backend, scenario, access_token=access_token)
    bearer = access_token or TOKEN
    assert any(bearer in json.dumps(s.headers) for s in server.requests)  # it was on the wire
    for name in ("NIMBREL_BASE_URL", "NIMBREL_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(RetrievalValueError) as caught:
        NimbrelWebRetriever(None, TOKEN)
    seen.append(str(caught.value))
    messages = [record.getMessage() for record in caplog.records]
    tool_errors = [m for m in messages if m.startswith("Error ") and m != SEARCH_FAILED]
    assert len(tool_errors) == 5 and all("[token]" in m for m in tool_errors)
    assert any("answered 500: authentication failed" in text for text in seen)
    assert not [text for text in messages + seen if TOKEN in text or bearer in text]


def test_a_blank_token_is_not_masked_into_the_message(in_process, backend, logs):
    backend.token = None  # any token is accepted
    backend.fail_with = RuntimeError("a b c")
    retriever = NimbrelWebRetriever(in_process, " ")
    assert asyncio.run(retriever.search_urls("q")) == []
    assert logs() == [("ERROR", "Error retrieving web URLs: a b c")]


# ---------------------------------------------------------------------------
# Generated ids follow the interpreter's string hash


def test_generated_ids_hold_within_one_process(run_py_json, monkeypatch):
    code = """
        import json
        from vexo_retrieval.retriever.nimbrel_retriever import NimbrelWebRetriever
        r = NimbrelWebRetriever("memory://none", "t")
        print(json.dumps([r._create_chunk_from_item({"url": "https://a"}, 0, "q").id, f"web_search_0_{hash('https://a')}"]))
        """
    ids = []
    for seed in ("1", "2"):
        monkeypatch.setenv("PYTHONHASHSEED", seed)
        made, expected = run_py_json(code)
        assert made == expected
        ids.append(made)
    assert ids[0] != ids[1]


def test_quickstart_example_searches_the_web_offline(run_py):
    from pathlib import Path

    example = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"
    out = run_py(example.read_text())
    tail = out[out.index("web search:") :].splitlines()
    assert "https://tea.example.com/green" in tail[1] and "  snippet: Steep it for two minutes at most." in tail
