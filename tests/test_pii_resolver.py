"""The PII resolver contract (module base of vexo_retrieval.retriever.pii_resolver) and the package's surface."""

from __future__ import annotations

import asyncio
import dataclasses
import inspect
import typing

import pytest

from vexo_core.schema import Chunk
from vexo_retrieval.exceptions import RetrievalNotImplementedError
from vexo_retrieval.retriever.pii_resolver.base import AnonymizationResult, BasePIIResolver

DEFAULT_MESSAGE = (
    "The requested operation is not supported by this retrieval component. Use a supported operation or component."
)


def test_package_exports_the_record_and_the_metadata_resolver_only(run_py):
    out = run_py("import vexo_retrieval.retriever.pii_resolver as p; print(p.__all__)")
    assert out.strip() == "['MetadataPIIResolver', 'AnonymizationResult']"

    import vexo_retrieval.retriever.pii_resolver as package
    from vexo_retrieval.retriever.pii_resolver.metadata_pii_resolver import MetadataPIIResolver

    assert package.AnonymizationResult is AnonymizationResult
    assert package.MetadataPIIResolver is MetadataPIIResolver
    assert not hasattr(package, "BasePIIResolver")
    assert package.__doc__ == "PII Resolver package for handling Personally Identifiable Information in retrievals."


class TestAnonymizationResult:
    def test_is_a_mutable_data_class_compared_field_by_field(self):
        by_position = AnonymizationResult("<P1> called", ["Ann"])
        by_keyword = AnonymizationResult(anonymized_query="<P1> called", pii_entities=["Ann"])
        assert by_position == by_keyword
        assert by_position != AnonymizationResult("<P1> called", [])
        assert repr(by_position) == "AnonymizationResult(anonymized_query='<P1> called', pii_entities=['Ann'])"
        by_position.pii_entities = ["Bo"]
        assert by_position.pii_entities == ["Bo"]
        assert [f.name for f in dataclasses.fields(AnonymizationResult)] == ["anonymized_query", "pii_entities"]
        assert typing.get_type_hints(AnonymizationResult) == {"anonymized_query": str, "pii_entities": list[str]}
        assert AnonymizationResult.__module__ == "vexo_retrieval.retriever.pii_resolver.base"

    def test_has_no_defaults_and_is_no_tuple(self):
        with pytest.raises(TypeError):
            AnonymizationResult("only the query")
        with pytest.raises(TypeError):
            tuple(AnonymizationResult("q", []))


class TestBasePIIResolver:
    def test_is_abstract_and_nothing_else(self):
        assert BasePIIResolver.__mro__[1:] == (BasePIIResolver.__mro__[1], object)
        assert BasePIIResolver.__abstractmethods__ == frozenset({"process_query", "deanonymize_chunk"})
        with pytest.raises(TypeError):
            BasePIIResolver()
        assert inspect.iscoroutinefunction(BasePIIResolver.process_query)
        assert inspect.iscoroutinefunction(BasePIIResolver.deanonymize_chunk)
        assert str(inspect.signature(BasePIIResolver.process_query)) == (
            "(self, query: str, pii_map: dict[str, str], is_masked: bool = False)"
            " -> vexo_retrieval.retriever.pii_resolver.base.AnonymizationResult"
        )
        assert typing.get_type_hints(BasePIIResolver.deanonymize_chunk) == {"chunk": Chunk, "return": Chunk}

    def test_a_subclass_missing_an_operation_cannot_be_constructed(self):
        class QueryOnly(BasePIIResolver):
            async def process_query(self, query, pii_map, is_masked=False):
                return AnonymizationResult(query, [])

        with pytest.raises(TypeError, match="deanonymize_chunk"):
            QueryOnly()

    def test_the_base_bodies_raise_when_awaited_not_when_called(self):
        class Delegating(BasePIIResolver):
            async def process_query(self, query, pii_map, is_masked=False):
                return await super().process_query(query, pii_map, is_masked)

            async def deanonymize_chunk(self, chunk):
                return await super().deanonymize_chunk(chunk)

        resolver = Delegating()
        pending = BasePIIResolver.process_query(resolver, "q", {})  # called, not awaited: no error yet
        pending.close()
        for coro in (resolver.process_query("q", {}), resolver.deanonymize_chunk(Chunk(id="c", content="x"))):
            with pytest.raises(RetrievalNotImplementedError) as info:
                asyncio.run(coro)
            assert info.value.code == "VEXO-RTVL-NOT-IMPLEMENTED"
            assert str(info.value) == DEFAULT_MESSAGE

    def test_a_host_subclass_works(self):
        class Upper(BasePIIResolver):
            async def process_query(self, query, pii_map, is_masked=False):
                return AnonymizationResult(query.upper(), list(pii_map))

            async def deanonymize_chunk(self, chunk):
                return chunk.model_copy(update={"content": chunk.content.lower()})

        resolver = Upper()
        assert asyncio.run(resolver.process_query("ann", {"ann": "<P>"})) == AnonymizationResult("ANN", ["ann"])
        assert asyncio.run(resolver.deanonymize_chunk(Chunk(id="c", content="AB"))).content == "ab"
