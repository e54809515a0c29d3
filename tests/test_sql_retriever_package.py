"""The package of the deprecated SQL retrievers (vexo_retrieval.retriever.sql_retriever)
and its base module: exports, the deprecation markers and the abstract base."""

from __future__ import annotations

import inspect
import warnings

import pytest
from sql_fixtures import GOOD, legacy_store, run
from vexo_core.schema.component import Component, is_main

import vexo_retrieval.retriever as retriever_package
import vexo_retrieval.retriever.sql_retriever as legacy_package
from vexo_retrieval import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.retriever.sql_retriever.basic_sql_retriever import BasicSQLRetriever
from vexo_retrieval.retriever.sql_retriever.sql_retriever import BaseSQLRetriever

EMPTY = "The input query is empty or not a string. Pass a non-empty string and retry."

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


class Delegating(BaseSQLRetriever):
    async def retrieve(self, query, event_emitter=None, prompt_kwargs=None, return_query=False):
        return await super().retrieve(query, event_emitter, prompt_kwargs, return_query)


class TestPackage:
    def test_exports(self):
        assert legacy_package.__all__ == ["BasicSQLRetriever"]
        assert legacy_package.__doc__ == "Modules concerning the SQL retrievers used in Gen AI applications."
        assert retriever_package.BasicSQLRetriever is legacy_package.BasicSQLRetriever is BasicSQLRetriever
        assert retriever_package.__all__[0] == "BasicSQLRetriever"
        assert not hasattr(legacy_package, "BaseSQLRetriever")


class TestDeprecation:
    def test_each_construction_passes_both_markers(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            BasicSQLRetriever(legacy_store())
            Delegating(legacy_store())
        messages = [str(w.message) for w in caught if w.category is DeprecationWarning]
        assert messages == [
            "BasicSQLRetriever.__init__ is deprecated since 0.6.5 and will be removed in 0.7.0. Use BasicSQLRetriever "
            "from vexo_retrieval.retriever.basic_sql_retriever_v2 instead.",
            "BaseSQLRetriever.__init__ is deprecated since 0.6.5 and will be removed in 0.7.0. Use BaseSQLRetriever "
            "from vexo_retrieval.retriever.sql_retriever_v2 instead.",
            "BaseSQLRetriever.__init__ is deprecated since 0.6.5 and will be removed in 0.7.0. Use BaseSQLRetriever "
            "from vexo_retrieval.retriever.sql_retriever_v2 instead.",
        ]

    def test_signatures_show_through_the_markers(self):
        assert str(inspect.signature(BasicSQLRetriever.__init__)).startswith(
            "(self, sql_data_store: vexo_datastore.sql_data_store.sql_data_store.BaseSQLDataStore, "
            "lm_request_processor: vexo_inference.request_processor.LMRequestProcessor | None = None, "
        )
        assert list(inspect.signature(BasicSQLRetriever.retrieve).parameters) == [
            "self",
            "query",
            "event_emitter",
            "prompt_kwargs",
            "return_query",
        ]


class TestBase:
    def test_is_an_abstract_component(self):
        assert issubclass(BaseSQLRetriever, Component)
        assert is_main(BaseSQLRetriever.retrieve) and not is_main(BasicSQLRetriever.retrieve)
        for cls in (BaseSQLRetriever, type("NoRetrieve", (BaseSQLRetriever,), {})):
            with pytest.raises(TypeError, match="abstract"):
                cls(legacy_store())

    def test_defaults(self):
        store, processor = legacy_store(), object()
        r = Delegating(store, processor)
        assert (r.sql_data_store, r.lm_request_processor) == (store, processor)
        assert r.extract_func is BaseSQLRetriever._default_extract_func
        assert r.preprocess_query_func(" ```sql\nSELECT 1\n``` ") == " ```sql\nSELECT 1\n``` "
        assert r.extract_func(" ```sql\nSELECT 1\n``` ") == " ```sql\nSELECT 1\n``` "
        for output in (["SELECT 1"], {"sql": "SELECT 1"}, None):
            with pytest.raises(RetrievalValueError, match="unsupported output"):
                r.extract_func(output)

    @pytest.mark.parametrize("query", ["   ", "", 5, None])
    def test_base_retrieve_refuses_bad_queries(self, query):
        with pytest.raises(RetrievalValueError) as caught:
            run(Delegating(legacy_store()).retrieve(query))
        assert str(caught.value) == EMPTY

    def test_base_retrieve_is_not_implemented(self):
        with pytest.raises(RetrievalNotImplementedError) as caught:
            run(Delegating(legacy_store()).retrieve(GOOD))
        assert caught.value.message == RetrievalNotImplementedError.default_message
