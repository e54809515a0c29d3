"""The SQL retriever base: construction, the checks of the caller's SQL, the
dispatch of one statement or a list, and the declared shapes of `retrieve`."""

from __future__ import annotations

import inspect
import logging
import typing

import pandas as pd
import pytest
from sql_fixtures import GOOD, names, run, sqlite_store
from vexo_core.schema.component import is_main

import vexo_retrieval.retriever as retriever_package
from vexo_retrieval import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vexo_retrieval.retriever.retriever import BaseRetriever
from vexo_retrieval.retriever.sql_retriever_v2 import BaseSQLRetriever

EMPTY = "The input query is empty or not a string. Pass a non-empty string and retry."
UNSUPPORTED = (
    "The language model returned an unsupported output. Use a language model that returns text or structured "
    "output and retry."
)


class Recording(BaseSQLRetriever):
    """Answers every statement with a marker and records the hook's keywords."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []

    async def _retrieve_single(self, query=None, **kwargs):
        self.seen.append({"query": query, **kwargs})
        return f"frame of {query}"


class TestConstruction:
    def test_stores_collaborators_and_defaults(self):
        store, processor = sqlite_store(), object()
        r = Recording(store, processor)
        assert (r.data_store, r.lm_request_processor) == (store, processor)
        assert r.extract_func is BaseSQLRetriever._default_extract_func
        assert r.preprocess_query_func("  SELECT 1 ;") == "  SELECT 1 ;"
        assert r._logger.name == "Recording"

    def test_given_functions_are_kept_and_false_values_fall_back(self):
        def extract(result):
            return result

        def upper(sql):
            return sql.upper()

        r = Recording(data_store=None, extract_func=extract, preprocess_query_func=upper)
        assert (r.extract_func, r.preprocess_query_func) == (extract, upper)
        fallback = Recording(None, None, 0, "")
        assert fallback.extract_func is BaseSQLRetriever._default_extract_func
        assert fallback.preprocess_query_func("x") == "x"

    def test_is_an_abstract_retriever_of_data_frames(self):
        assert issubclass(BaseSQLRetriever, BaseRetriever)
        assert BaseSQLRetriever.__orig_bases__[0] == BaseRetriever[pd.DataFrame]
        with pytest.raises(TypeError, match="abstract"):
            BaseSQLRetriever(sqlite_store())
        with pytest.raises(TypeError, match="abstract"):
            type("NoHook", (BaseSQLRetriever,), {})(sqlite_store())

    def test_base_hook_raises_the_bare_not_implemented_error(self):
        class Delegating(BaseSQLRetriever):
            async def _retrieve_single(self, query=None, **kwargs):
                return await super()._retrieve_single(query=query, **kwargs)

        with pytest.raises(RetrievalNotImplementedError) as caught:
            run(Delegating(None).retrieve(GOOD))
        assert caught.value.message == RetrievalNotImplementedError.default_message

    def test_the_package_exports_only_the_legacy_retriever(self):
        assert retriever_package.BasicSQLRetriever is not BasicSQLRetriever
        assert "BaseSQLRetriever" not in retriever_package.__all__
        assert BaseSQLRetriever.__module__ == "vexo_retrieval.retriever.sql_retriever_v2"


class TestDispatch:
    @pytest.mark.parametrize(
        "query",
        ["", "   \n\t", None, b"SELECT 1", ("SELECT 1",), 5, ["SELECT 1", "  "], ["SELECT 1", 3], [None]],
        ids=repr,
    )
    def test_bad_queries_are_refused_before_anything_runs(self, query):
        r = Recording(None)
        with pytest.raises(RetrievalValueError) as caught:
            run(r.retrieve(query))
        assert str(caught.value) == EMPTY and r.seen == []

    def test_checks_run_when_awaited(self):
        coro = Recording(None).retrieve(None)
        with pytest.raises(RetrievalValueError):
            run(coro)

    def test_one_statement_reaches_the_hook_as_written(self):
        r = Recording(None)
        assert run(r.retrieve("  SELECT 1  ", params={"a": 1})) == "frame of   SELECT 1  "
        assert r.seen == [{"query": "  SELECT 1  ", "return_query": False, "params": {"a": 1}}]

    def test_a_list_runs_each_statement_in_order(self):
        r = Recording(None)
        assert run(r.retrieve(["SELECT 1", "SELECT 2"], return_query=True, max_rows=3)) == [
            "frame of SELECT 1",
            "frame of SELECT 2",
        ]
        assert r.seen == [
            {"query": "SELECT 1", "return_query": True, "max_rows": 3},
            {"query": "SELECT 2", "return_query": True, "max_rows": 3},
        ]
        assert run(r.retrieve([])) == [] and len(r.seen) == 2

    def test_a_query_filter_is_logged_and_dropped(self, caplog):
        r = Recording(None)
        with caplog.at_level(logging.DEBUG, logger="Recording"):
            run(r.retrieve("SELECT 1", query_filter={}))
            run(r.retrieve(["SELECT 2"], query_filter={"k": 1}))
            run(r.retrieve("SELECT 3"))
        assert caplog.messages == ["query_filter is not used in SQL retrieval and will be ignored."]
        assert all("query_filter" not in seen for seen in r.seen)

    def test_return_query_is_keyword_only(self):
        with pytest.raises(TypeError):
            run(Recording(None).retrieve("SELECT 1", None, True))

    def test_real_batch_gives_pairs_in_statement_order(self):
        r = BasicSQLRetriever(sqlite_store())
        pairs = run(r.retrieve([GOOD, "SELECT name FROM teas WHERE kind = 'green'"], return_query=True))
        assert [sql for sql, _ in pairs] == [GOOD, "SELECT name FROM teas WHERE kind = 'green'"]
        assert [names(frame) for _, frame in pairs] == [["assam", "sencha", "oolong"], ["sencha"]]


class TestDeclarations:
    def test_retrieve_is_the_main_coroutine_with_its_signature(self):
        assert is_main(BaseSQLRetriever.retrieve)
        assert inspect.iscoroutinefunction(BaseSQLRetriever.retrieve)
        # Where the data frame class says it lives moved in pandas 3.
        frame = f"{pd.DataFrame.__module__}.DataFrame"
        assert str(inspect.signature(BaseSQLRetriever.retrieve)) == (
            "(self, query: str | list[str], query_filter: vexo_datastore.core.filters.schema.FilterClause | "
            "vexo_datastore.core.filters.schema.QueryFilter | None = None, *, return_query: bool = False, "
            f"**kwargs: Any) -> {frame} | tuple[str, {frame}] | list[{frame}] | list[tuple[str, {frame}]]"
        )

    def test_four_overloads_fix_the_result_shape(self):
        shapes = [
            (
                sig.parameters["query"].annotation,
                sig.parameters["return_query"].annotation,
                sig.parameters["return_query"].default,
                sig.return_annotation,
            )
            for sig in map(inspect.signature, typing.get_overloads(BaseSQLRetriever.retrieve))
        ]
        empty = inspect.Parameter.empty
        assert shapes == [
            (str, typing.Literal[True], empty, tuple[str, pd.DataFrame]),
            (str, typing.Literal[False], False, pd.DataFrame),
            (list[str], typing.Literal[True], empty, list[tuple[str, pd.DataFrame]]),
            (list[str], typing.Literal[False], False, list[pd.DataFrame]),
        ]
        assert not any(is_main(f) for f in typing.get_overloads(BaseSQLRetriever.retrieve))

    def test_hooks_and_annotations_resolve(self):
        assert getattr(BaseSQLRetriever._retrieve_single, "__isabstractmethod__", False)
        hints = typing.get_type_hints(BaseSQLRetriever.__init__)
        assert hints["preprocess_query_func"] == typing.Callable[[str], str] | None
        assert "lm_request_processor" in hints


class TestDefaultExtractor:
    @pytest.mark.parametrize("text", ["SELECT 1", "  ```sql\nSELECT 1\n```  ", ""])
    def test_text_comes_back_unchanged(self, text):
        assert BaseSQLRetriever._default_extract_func(text) is text

    @pytest.mark.parametrize("output", [["SELECT 1"], {"sql": "SELECT 1"}, None, 1])
    def test_anything_else_is_refused(self, output):
        with pytest.raises(RetrievalValueError) as caught:
            Recording(None).extract_func(output)
        assert str(caught.value) == UNSUPPORTED
