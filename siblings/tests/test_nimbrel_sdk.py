import pytest
from pydantic import ValidationError

from asyncio import run
from nimbrel_sdk import (
    GetWebPageKeypointsRequest,
    GetWebPageRequest,
    GetWebPageSnippetsRequest,
    GetWebSearchMapRequest,
    GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest,
    InMemoryWebSearchBackend,
    NimbrelAPIError,
    NimbrelAuthenticationError,
    NimbrelNotConfiguredError,
    WebPage,
    WebSearchClient,
    register_backend,
    unregister_backend,
)

URL = "memory://web-test"


@pytest.fixture
def backend():
    service = InMemoryWebSearchBackend(
        pages=[
            WebPage(url="https://docs.example.com/a", title="Cats", content="Cats purr. Cats sleep a lot.\n\nDogs bark loudly.", author="Ann"),
            WebPage(url="https://example.com/b", title="Dogs", content="Dogs bark. Dogs like walks."),
            WebPage(url="https://other.org/c", title="Birds", content="Birds sing in the morning."),
        ],
        token="secret",
    )
    register_backend(URL, service)
    yield service
    unregister_backend(URL)


@pytest.fixture
def client(backend):
    client = WebSearchClient(base_url=URL)
    run(client.authenticate(token="secret"))
    return client


def test_authentication(backend):
    client = WebSearchClient(base_url=URL + "/")  # a trailing slash names the same service
    with pytest.raises(NimbrelAuthenticationError):
        run(client.search_web(GetWebSearchResultsRequest(query="cats")))
    with pytest.raises(NimbrelAuthenticationError):
        run(client.authenticate(token="wrong"))
    run(client.authenticate(token="secret"))
    assert client.is_authenticated and backend.auth_calls == 2
    with pytest.raises(NimbrelNotConfiguredError):
        run(WebSearchClient(base_url="nowhere://x").authenticate(token="t"))


def test_search_results_and_urls(client, backend):
    response = run(client.search_web(GetWebSearchResultsRequest(query="dogs bark", size=5)))
    items = response["data"]
    assert [item["url"] for item in items] == ["https://docs.example.com/a", "https://example.com/b"]
    assert items[0]["metadata"]["source"] == items[0]["url"] and items[0]["author"] == "Ann"
    assert items[0]["score"] == 1.0
    urls = run(client.search_web_urls(GetWebSearchUrlsRequest(query="dogs", site="example.com", size=1)))
    assert urls == {"urls": ["https://docs.example.com/a"]}
    assert backend.requests[-1][0] == "search_web_urls"
    site_map = run(client.search_web_map(GetWebSearchMapRequest(base_url="example.com", include_subdomains=False)))
    assert site_map == {"urls": ["https://example.com/b"]}
    with_subdomains = run(client.search_web_map(GetWebSearchMapRequest(base_url="https://example.com", include_subdomains=True)))
    assert with_subdomains["urls"] == ["https://docs.example.com/a", "https://example.com/b"]


def test_page_tools(client):
    page = run(client.fetch_web_page(GetWebPageRequest(source="https://example.com/b")))
    assert page["content"] == "Dogs bark. Dogs like walks."
    assert "<p>" in run(client.fetch_web_page(GetWebPageRequest(source="https://example.com/b", return_html=True)))["html"]
    snippets = run(client.get_web_page_snippets(GetWebPageSnippetsRequest(query="dogs", source="https://docs.example.com/a")))
    assert snippets == {"snippets": [{"content": "Dogs bark loudly.", "score": 1.0}]}
    sentences = run(
        client.get_web_page_snippets(
            GetWebPageSnippetsRequest(query="cats sleep", source="https://docs.example.com/a", snippet_style="sentence", size=1)
        )
    )
    assert sentences["snippets"][0]["content"] == "Cats sleep a lot."
    keypoints = run(client.get_web_page_keypoints(GetWebPageKeypointsRequest(query="walks", source="https://example.com/b")))
    assert [k["content"] for k in keypoints["keypoints"]] == ["Dogs like walks."]
    with pytest.raises(NimbrelAPIError):
        run(client.fetch_web_page(GetWebPageRequest(source="https://missing.example/")))


def test_requests_are_validated(client, backend):
    with pytest.raises(ValidationError):
        GetWebSearchResultsRequest(query=None)
    with pytest.raises(ValidationError):
        GetWebSearchUrlsRequest(query="q", size=0)
    with pytest.raises(ValidationError):
        GetWebPageRequest(source="x", unknown=1)
    with pytest.raises(TypeError):
        run(client.search_web(GetWebSearchUrlsRequest(query="q")))
    backend.fail_with = RuntimeError("service down")
    with pytest.raises(RuntimeError, match="service down"):
        run(client.search_web(GetWebSearchResultsRequest(query="q")))


def test_site_may_name_several_sites(client):
    both = run(client.search_web(GetWebSearchResultsRequest(query="dogs birds", site=["example.com", "other.org"])))
    assert [item["url"] for item in both["data"]] == ["https://docs.example.com/a", "https://example.com/b", "https://other.org/c"]
    urls = run(client.search_web_urls(GetWebSearchUrlsRequest(query="birds dogs", site=["other.org"])))
    assert urls == {"urls": ["https://other.org/c"]}
    with pytest.raises(ValidationError):
        GetWebSearchUrlsRequest(query="q", site=["example.com", 3])


def test_an_address_no_transport_serves_fails_on_use():
    client = WebSearchClient(base_url="   ")  # kept; only an empty address is refused at once
    with pytest.raises(NimbrelNotConfiguredError):
        run(client.authenticate(token="t"))
    with pytest.raises(ValueError):
        WebSearchClient(base_url="")


@pytest.mark.parametrize("address", ["https://", "http://:80", "https://[::1"])
def test_an_address_without_a_host_names_no_site(client, address):
    # Neither a site nor a map base without a host matches a page; the service answers, not crashes.
    results = run(client.search_web(GetWebSearchResultsRequest(query="dogs", site=address)))
    urls = run(client.search_web_urls(GetWebSearchUrlsRequest(query="dogs", site=[address, "other.org"])))
    mapped = run(client.search_web_map(GetWebSearchMapRequest(base_url=address, include_subdomains=True)))
    assert (results, urls, mapped) == ({"data": []}, {"urls": []}, {"urls": []})


def test_page_html_escapes_the_page_text(client, backend):
    backend.add_page("https://example.com/m", title="Fish & <Chips>", content='Use a < b.\n\n<script>alert("x")</script>')
    html = run(client.fetch_web_page(GetWebPageRequest(source="https://example.com/m", return_html=True)))["html"]
    assert "<title>Fish &amp; &lt;Chips&gt;</title>" in html
    assert "<p>Use a &lt; b.</p>" in html and "<script>" not in html


@pytest.mark.parametrize("site", ["WWW.Other.ORG", "https://WWW.other.org/path"])
def test_a_site_is_matched_whatever_its_case(client, site):
    urls = run(client.search_web_urls(GetWebSearchUrlsRequest(query="birds", site=site)))
    assert urls == {"urls": ["https://other.org/c"]}
