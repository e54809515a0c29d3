"""The metadata-map PII resolver (module metadata_pii_resolver of vexo_retrieval.retriever.pii_resolver):
masking a query with the caller's map, checked against one regular-expression substitution per entity,
and restoring a chunk from the map in its own metadata."""

from __future__ import annotations

import asyncio
import random
import sys

import pytest

import pii_reference
from vexo_core.schema import Chunk
from vexo_retrieval.retriever.pii_resolver import AnonymizationResult, MetadataPIIResolver
from vexo_retrieval.retriever.pii_resolver.base import BasePIIResolver


def run(coro):
    return asyncio.run(coro)


def masked(query, pii_map):
    return run(MetadataPIIResolver().process_query(query, pii_map)).anonymized_query


def test_construction_and_surface():
    assert MetadataPIIResolver().metadata_field == "pii_map"
    assert MetadataPIIResolver(metadata_field="secrets").metadata_field == "secrets"
    assert MetadataPIIResolver("anything").metadata_field == "anything"
    assert MetadataPIIResolver.__mro__[1] is BasePIIResolver
    assert vars(MetadataPIIResolver()) == {"metadata_field": "pii_map"}


class TestProcessQuery:
    def test_masked_query_comes_back_unchanged_with_every_entity(self):
        pii_map = {"Ann Lee": "<P1>", "ann@x.io": "<E1>"}
        result = run(MetadataPIIResolver().process_query("Ann Lee wrote", pii_map, is_masked=True))
        assert result == AnonymizationResult("Ann Lee wrote", ["Ann Lee", "ann@x.io"])
        # Nothing is looked at when the query is already masked, not even its type.
        assert run(MetadataPIIResolver().process_query(42, pii_map, is_masked=1)).anonymized_query == 42

    def test_empty_map_leaves_the_query_and_names_nothing(self):
        assert run(MetadataPIIResolver().process_query("Ann Lee", {})) == AnonymizationResult("Ann Lee", [])
        assert run(MetadataPIIResolver().process_query(None, {})).anonymized_query is None

    def test_entities_follow_the_map_order_not_the_replacement_order(self):
        result = run(MetadataPIIResolver().process_query("Bo and Ann Lee", {"Bo": "<P2>", "Ann Lee": "<P1>"}))
        assert result == AnonymizationResult("<P2> and <P1>", ["Bo", "Ann Lee"])
        assert isinstance(result.pii_entities, list)

    @pytest.mark.parametrize(
        "query, pii_map, expected",
        [
            # The full name goes first; the first name alone only where it stands outside it.
            ("Ann Lee met Ann", {"Ann": "<P2>", "Ann Lee": "<P1>"}, "<P1> met <P2>"),
            # Equal lengths keep the map's order: the first one consumes the shared text.
            ("a-b", {"a-": "X", "-b": "Y"}, "Xb"),
            ("a-b", {"-b": "Y", "a-": "X"}, "aY"),
            ("ann lee", {"Ann Lee": "<P1>"}, "ann lee"),
            ("Annie, Ann1, Ann_x, Anna", {"Ann": "<P>"}, "Annie, Ann1, Ann_x, Anna"),
            ("call +1 555 today", {"+1 555": "<TEL>"}, "call <TEL> today"),
            ("(Ann) and Ann", {"(Ann)": "<Q>", "Ann": "<P>"}, "<Q> and <P>"),
            # Every stand-alone occurrence, whichever form finds it.
            ("x+1 555 or +1 555", {"+1 555": "<TEL>"}, "x<TEL> or <TEL>"),
            # Tokens are inserted literally.
            ("Ann", {"Ann": r"\1 $0 \g<0>"}, r"\1 $0 \g<0>"),
            # Entities are matched literally, metacharacters included.
            ("a.b axb a*b [x] \\d 1", {"a.b": "<1>", "a*b": "<2>", "[x]": "<3>", "\\d": "<4>"}, "<1> axb <2> <3> <4> 1"),
            # Word characters of every script: letters and numerals stop a match, like the interpreter's \w.
            ("Zoë Zoëa Zoë٣ Zoë²", {"Zoë": "<Z>"}, "<Z> Zoëa Zoë٣ Zoë²"),
            ("Ann\u00a0Lee", {"Ann": "<P>"}, "<P>\u00a0Lee"),
            # A later, shorter entity is found where an earlier token put it.
            ("Bo Li", {"Bo Li": "Ann", "Ann": "<P>"}, "<P>"),
            ("a b-cd", {"-cd": "X", "bX": "<Y>"}, "a <Y>"),
            ("a -x- b", {"-x-": "", "  ": "<S>"}, "a<S>b"),
            ("", {"Ann": "<P>"}, ""),
        ],
    )
    def test_masking(self, query, pii_map, expected):
        assert masked(query, pii_map) == expected
        assert pii_reference.mask(query, pii_map) == expected

    def test_matches_the_regular_expression_statement_on_random_input(self):
        rng = random.Random(7)
        alphabet = "ab_1 -+(.é٣²\u00a0"
        for _ in range(3000):
            query = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
            pii_map = {}
            for _ in range(rng.randint(0, 8)):
                if query and rng.random() < 0.6:
                    start = rng.randrange(len(query))
                    entity = query[start : start + rng.randint(1, 5)]
                else:
                    entity = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 4)))
                pii_map[entity] = rng.choice(["<T>", "", "a-", "\\g<0>", "".join(rng.choices(alphabet, k=3))])
            assert masked(query, pii_map) == pii_reference.mask(query, pii_map), (query, pii_map)

    def test_matches_the_regular_expression_statement_with_many_entities_of_one_length(self):
        # Dozens of short entities, most of one length, in texts of every width; tokens that hold
        # entities of later passes, and occurrences that overlap or touch.
        rng = random.Random(8)
        alphabet = ["a", "b", " ", "-", "\u00e9", "\U0001f600", "_", "1", "+", "e\u0301", "\u0301"]
        for _ in range(400):
            query = "".join(rng.choices(alphabet, k=rng.randint(0, 40)))
            pii_map = {}
            for _ in range(rng.randint(0, 40)):
                length = rng.choice([0, 1, 2, 2, 3, 3, 3])
                if query and rng.random() < 0.5:
                    start = rng.randrange(len(query))
                    entity = query[start : start + length]
                else:
                    entity = "".join(rng.choices(alphabet, k=length))
                pii_map[entity] = rng.choice(["<T>", "", "a", "ab", "b a", "\U0001f600", "-b-", "".join(rng.choices(alphabet, k=3))])
            assert masked(query, pii_map) == pii_reference.mask(query, pii_map), (query, pii_map)

    def test_word_characters_are_the_interpreters_for_every_code_point(self):
        # "x" followed by each code point: masked exactly where that code point is no word character.
        query = " ".join("x" + chr(c) for c in range(sys.maxunicode + 1))
        assert masked(query, {"x": "#"}) == pii_reference.mask(query, {"x": "#"})

    def test_a_map_of_ten_thousand_entities(self):
        rng = random.Random(3)
        names = [f"{rng.choice(['Ann', 'Bo', 'Cy', 'Di'])} {rng.choice(['Lee', 'Ng', 'Roe'])}{i}" for i in range(10_000)]
        pii_map = {name: f"<PERSON_{i}>" for i, name in enumerate(names)}
        words = [rng.choice(names) if rng.random() < 0.1 else rng.choice(["the", "met", "and", "Ann", "Lee7"]) for _ in range(400)]
        query = " ".join(words)
        assert masked(query, pii_map) == pii_reference.mask(query, pii_map)

    def test_the_hook_is_looked_up_on_the_instance(self):
        class Shouting(MetadataPIIResolver):
            def _anonymize_with_map(self, query, pii_map):
                return super()._anonymize_with_map(query, pii_map).upper()

        result = run(Shouting().process_query("Ann is here", {"Ann": "<p>"}))
        assert result == AnonymizationResult("<P> IS HERE", ["Ann"])

    @pytest.mark.parametrize(
        "query, pii_map, needed",
        [
            ("Ann", {5: "<P>"}, "An entity of the PII map is of type int"),
            ("Ann", {b"Ann": "<P>"}, "An entity of the PII map is of type bytes"),
            ("Ann Lee", {"Ann Lee": ["<P>"]}, "A token of the PII map is of type list"),
            (b"Ann Lee", {"Ann Lee": "<P>"}, "The query is of type bytes"),
        ],
    )
    def test_values_that_are_no_strings_fail_with_the_hosts_type_error(self, query, pii_map, needed):
        with pytest.raises(TypeError) as info:
            masked(query, pii_map)
        assert str(info.value).startswith(needed) and "retry." in str(info.value)
        assert "Ann" not in str(info.value) and "Lee" not in str(info.value)

    def test_a_token_is_only_needed_where_its_entity_occurs(self):
        assert masked("Bo here", {"Ann Lee": None, "Bo": "<P>"}) == "<P> here"


class TestDeanonymizeChunk:
    @pytest.mark.parametrize("metadata", [{}, {"pii_map": {}}, {"pii_map": None}, {"pii_map": ""}, {"other": {"<P1>": "Ann"}}])
    def test_a_chunk_without_a_map_is_returned_itself(self, metadata):
        chunk = Chunk(id="c1", content="<P1> wrote", metadata=metadata, score=0.7)
        assert run(MetadataPIIResolver().deanonymize_chunk(chunk)) is chunk

    def test_a_chunk_with_a_map_comes_back_restored_as_a_new_chunk_with_its_score(self):
        chunk_map = {"<P1>": "Ann Lee", "<E1>": "ann@x.io"}
        chunk = Chunk(id="c1", content="<P1> (<E1>) met <P1>", metadata={"pii_map": chunk_map, "page": 3}, score=0.7)
        restored = run(MetadataPIIResolver().deanonymize_chunk(chunk))
        assert restored is not chunk
        assert (restored.id, restored.content, restored.score) == ("c1", "Ann Lee (ann@x.io) met Ann Lee", 0.7)
        assert restored.metadata == {"pii_map": chunk_map, "page": 3}
        assert restored.metadata is not chunk.metadata
        assert restored.metadata["pii_map"] is chunk.metadata["pii_map"]  # a shallow copy
        assert (chunk.content, chunk.metadata) == ("<P1> (<E1>) met <P1>", {"pii_map": chunk_map, "page": 3})

    def test_tokens_are_replaced_in_the_maps_order_as_plain_substrings(self):
        chunk_map = {"<P1>": "<P2>", "<P2>": "Bo", "x": "[$1]"}
        chunk = Chunk(id="c", content="<P1>x <P2>xx", metadata={"pii_map": chunk_map})
        restored = run(MetadataPIIResolver().deanonymize_chunk(chunk))
        assert restored.content == pii_reference.restore(chunk.content, chunk_map) == "Bo[$1] Bo[$1][$1]"

    def test_a_chunk_without_tokens_or_score_is_still_a_new_chunk(self):
        chunk = Chunk(id="c", content="nothing to restore", metadata={"pii_map": {"<P1>": "Ann"}})
        restored = run(MetadataPIIResolver().deanonymize_chunk(chunk))
        assert restored is not chunk and restored.content == chunk.content and restored.score is None
        assert restored.model_fields_set == {"id", "content", "metadata"}

    def test_the_map_is_read_under_the_configured_key(self):
        chunk = Chunk(id="c", content="<P1>", metadata={"pii_map": {"<P1>": "wrong"}, "secrets": {"<P1>": "Ann"}})
        assert run(MetadataPIIResolver("secrets").deanonymize_chunk(chunk)).content == "Ann"

    @pytest.mark.parametrize(
        "chunk_map, error",
        [(["<P1>", "Ann"], AttributeError), ("<P1>", AttributeError), ({"<P1>": 5}, TypeError), ({1: "Ann"}, TypeError)],
    )
    def test_a_malformed_map_fails_with_the_hosts_error_naming_no_value(self, chunk_map, error):
        chunk = Chunk(id="c", content="<P1> wrote", metadata={"pii_map": chunk_map})
        with pytest.raises(error) as info:
            run(MetadataPIIResolver().deanonymize_chunk(chunk))
        assert "Ann" not in str(info.value)

    def test_many_restorations_at_once_on_one_instance(self):
        resolver = MetadataPIIResolver()
        chunks = [Chunk(id=f"c{i}", content=f"<P{i}>", metadata={"pii_map": {f"<P{i}>": f"name {i}"}}) for i in range(200)]

        async def all_at_once():
            return await asyncio.gather(*(resolver.deanonymize_chunk(c) for c in chunks))

        assert [c.content for c in run(all_at_once())] == [f"name {i}" for i in range(200)]
