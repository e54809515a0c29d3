"""Every module path and name that the retrieval library imports must exist."""

import importlib

import pytest

SURFACE = [
    ("vexo_core.constants", ["DefaultChunkMetadata"]),
    ("vexo_core.event", ["EventEmitter"]),
    ("vexo_core.exceptions", ["BaseError", "DebugInfo"]),
    ("vexo_core.logging", ["LoggerManager"]),
    ("vexo_core.schema", ["Chunk", "Component", "ContextConfig", "Media", "MediaType", "main"]),
    ("vexo_core.schema.chunk", ["Chunk"]),
    ("vexo_core.schema.multimodal", ["Media", "MediaType"]),
    ("vexo_core.utils", ["LoggerManager", "RetryConfig", "retry", "check_optional_packages", "deprecated"]),
    ("vexo_core.utils.imports", ["check_optional_packages", "deprecated"]),
    ("vexo_datastore.constants", ["DEFAULT_TOP_K"]),
    ("vexo_datastore.core.filters", ["in_", "filter", "FilterClause", "QueryFilter"]),
    ("vexo_datastore.core.filters.filter", ["any_", "and_", "in_", "or_", "not_", "eq"]),
    (
        "vexo_datastore.core.filters.schema",
        ["FilterClause", "QueryFilter", "FilterCondition", "FilterOperator", "QueryOptions", "ARRAY_FILTER_OPERATORS"],
    ),
    ("vexo_datastore.data_store.base", ["BaseDataStore", "CapabilityType"]),
    ("vexo_datastore.data_store.in_memory", ["InMemoryDataStore"]),
    ("vexo_datastore.graph_data_store.light_rag_data_store", ["BaseLightRAGDataStore"]),
    ("vexo_datastore.graph_data_store.llama_index_graph_rag_data_store", ["LlamaIndexGraphRAGDataStore"]),
    ("vexo_datastore.graph_data_store.graphiti_graph_rag_data_store", ["GraphitiGraphRAGDataStore"]),
    ("vexo_datastore.sql_data_store.sql_data_store", ["BaseSQLDataStore"]),
    ("vexo_datastore.exceptions", ["DatastoreValueError", "DatastoreRuntimeError"]),
    ("vexo_inference", ["build_em_invoker", "BaseEMInvoker", "ModelId", "Vector", "EMContent"]),
    ("vexo_inference.component", ["LMComponent", "LMComponentSlot", "DMComponent", "EMComponent"]),
    ("vexo_inference.component.lm_component", ["LMComponent"]),
    ("vexo_inference.dm_invoker.dm_invoker", ["BaseDMInvoker"]),
    ("vexo_inference.em_invoker", ["BaseEMInvoker", "HashingEMInvoker"]),
    ("vexo_inference.em_invoker.em_invoker", ["BaseEMInvoker"]),
    ("vexo_inference.exceptions", ["BaseInvokerError"]),
    ("vexo_inference.exceptions.exceptions", ["BaseInvokerError", "InvokerRuntimeError"]),
    ("vexo_inference.exceptions.extractor_strategy.extractor_strategy", ["ErrorFactory"]),
    (
        "vexo_inference.exceptions.extractor_strategy.jina_strategy",
        ["HTTP_SERVER_ERROR_MAX", "HTTP_SERVER_ERROR_MIN", "JinaExtractionStrategy"],
    ),
    ("vexo_inference.lm_invoker.lm_invoker", ["BaseLMInvoker"]),
    ("vexo_inference.request_processor", ["LMRequestProcessor", "UsesLM"]),
    (
        "vexo_inference.schema",
        ["LMOutput", "DMAnswer", "DMContent", "DMQuestion", "DMQuestionType", "ModelId", "ScoreAnswer", "EMContent", "Vector"],
    ),
    ("vexo_inference.schema.message", ["Message"]),
    ("vexo_inference.schema.type_alias", ["EMContent", "Vector"]),
    ("vexo_inference.builder", ["build_em_invoker", "build_lm_invoker", "build_dm_invoker"]),
    ("nimbrel_sdk", ["WebSearchClient"]),
    ("nimbrel_sdk.web_client", ["WebSearchClient"]),
    (
        "nimbrel_sdk.models",
        [
            "GetWebSearchResultsRequest",
            "GetWebSearchUrlsRequest",
            "GetWebSearchMapRequest",
            "GetWebPageRequest",
            "GetWebPageSnippetsRequest",
            "GetWebPageKeypointsRequest",
        ],
    ),
]


@pytest.mark.parametrize(("module", "names"), SURFACE, ids=[module for module, _ in SURFACE])
def test_module_exports(module, names):
    loaded = importlib.import_module(module)
    missing = [name for name in names if not hasattr(loaded, name)]
    assert not missing


def test_filter_module_is_reachable_as_F():
    from vexo_datastore.core.filters import filter as F
    from vexo_datastore.core.filters import in_

    assert F.in_ is in_ and callable(F.any_) and callable(F.and_)


def test_web_client_coroutines():
    import inspect

    from nimbrel_sdk.web_client import WebSearchClient

    for name in (
        "authenticate",
        "search_web",
        "search_web_urls",
        "search_web_map",
        "fetch_web_page",
        "get_web_page_snippets",
        "get_web_page_keypoints",
    ):
        assert inspect.iscoroutinefunction(getattr(WebSearchClient, name))
