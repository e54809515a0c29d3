"""The PII-aware retriever's utilities (module pii_aware_utils of vexo_retrieval.retriever): constants,
fusion-weight and rank-setting checks, and the entity filter."""

from __future__ import annotations

import logging
import math
from decimal import Decimal
from fractions import Fraction

import pytest

from vexo_datastore.core.filters import any_
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever import pii_aware_utils as utils
from vexo_retrieval.retriever.pii_aware_utils import (
    create_entity_filter,
    validate_retrieval_params,
    validate_weights,
)

COUNT = "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 weights and retry."
POSITIVE = "All `weights` must be positive numbers. Replace non-positive weights and retry."
FINITE = "All `weights` must be finite numbers. Replace NaN or infinite weights and retry."
RANK = "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry."
MIN = "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry."


class Warnings:
    def __init__(self):
        self.messages = []

    def warning(self, message):
        self.messages.append(message)


def test_constants():
    assert utils.METADATA_ENTITIES_FIELD == "metadata.entities"
    assert utils.WEIGHTS_LEN == 2
    assert utils.DEFAULT_WEIGHTS == [0.2, 0.8]
    assert utils.DEFAULT_TOP_K == 10


class TestValidateWeights:
    @pytest.mark.parametrize(
        "weights, expected, warned",
        [
            ([0.2, 0.8], [0.2, 0.8], None),
            ([0.3, 0.7000000001], [0.3, 0.7000000001], None),
            ([1, 3], [0.25, 0.75], "Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."),
            ((0.1, 0.1), [0.5, 0.5], "Weights sum to 0.200000 (not 1.0); normalizing to sum to 1.0."),
            ([Fraction(1, 3), Fraction(1, 3)], [Fraction(1, 2), Fraction(1, 2)], "Weights sum to 0.666667 (not 1.0); normalizing to sum to 1.0."),
            # Finite weights whose sum overflows.
            ([1e308, 1e308], [0.5, 0.5], "Weights sum to inf (not 1.0); normalizing to sum to 1.0."),
            ([1.2e308, 0.6e308], [2 / 3, 1 / 3], "Weights sum to inf (not 1.0); normalizing to sum to 1.0."),
        ],
    )
    def test_valid_weights_come_back_as_a_new_list(self, weights, expected, warned):
        sink = Warnings()
        got = validate_weights(weights, logger=sink)
        assert got == expected and got is not weights and type(got) is list
        assert sink.messages == ([warned] if warned else [])
        assert validate_weights(weights) == expected  # no logger: the same result, silently

    def test_the_warning_goes_through_a_real_logger(self, caplog):
        with caplog.at_level(logging.WARNING, logger="pii-weights"):
            validate_weights([2, 2], logger=logging.getLogger("pii-weights"))
        assert [r.getMessage() for r in caplog.records] == ["Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."]

    @pytest.mark.parametrize(
        "weights, message",
        [
            ([0.5], COUNT),
            ([0.5, 0.3, 0.2], COUNT),
            ([-1, -1, -1], COUNT),
            ([], COUNT),
            ([0.0, 1.0], POSITIVE),
            ([-1, 2], POSITIVE),
            ([math.nan, -1], POSITIVE),
            ([math.nan, 1.0], FINITE),
            ([type("Real", (float,), {})("nan"), 1.0], FINITE),
            ([0.5, math.inf], FINITE),
            ([Decimal("Infinity"), 1], FINITE),
        ],
    )
    def test_refused_weights(self, weights, message):
        sink = Warnings()
        with pytest.raises(RetrievalValueError) as info:
            validate_weights(weights, logger=sink)
        assert str(info.value) == message and info.value.__cause__ is None
        assert sink.messages == []

    @pytest.mark.parametrize("weights", [None, ["a", 1]])
    def test_weights_that_cannot_be_counted_or_compared_fail_with_the_hosts_type_error(self, weights):
        with pytest.raises(TypeError) as info:
            validate_weights(weights)
        assert not isinstance(info.value, RetrievalValueError)


class TestValidateRetrievalParams:
    @pytest.mark.parametrize("rank_constant, min_candidate", [(60, 1), (1, 60), (True, 3)])
    def test_positive_integers_come_back_unchanged(self, rank_constant, min_candidate):
        got = validate_retrieval_params(rank_constant, min_candidate)
        assert got == (rank_constant, min_candidate) and type(got) is tuple
        assert got[0] is rank_constant

    @pytest.mark.parametrize(
        "rank_constant, min_candidate, message",
        [(0, 1, RANK), (-5, 1, RANK), (60.0, 1, RANK), (None, 1, RANK), (0, 0, RANK), (60, 0, MIN), (60, False, MIN), (60, 1.0, MIN)],
    )
    def test_refused_settings(self, rank_constant, min_candidate, message):
        with pytest.raises(RetrievalValueError) as info:
            validate_retrieval_params(rank_constant, min_candidate)
        assert str(info.value) == message


class TestCreateEntityFilter:
    def test_builds_an_any_clause_on_the_entity_field(self):
        assert create_entity_filter(["Ann Lee", "Bo"]) == any_("metadata.entities", ["Ann Lee", "Bo"])
        assert create_entity_filter(["Bo"], "meta.people") == any_("meta.people", ["Bo"])
        assert create_entity_filter(pii_entities=["Bo"], metadata_entities_field="x") == any_("x", ["Bo"])

    def test_uses_the_filter_module_bound_in_the_module(self, monkeypatch):
        seen = []

        class Builders:
            @staticmethod
            def any_(field, entities):
                seen.append((field, entities))
                return "clause"

        monkeypatch.setattr(utils, "F", Builders)
        entities = []
        assert create_entity_filter(entities) == "clause"
        assert seen == [("metadata.entities", entities)] and seen[0][1] is entities
