"""The hierarchical retriever (vexo_retrieval.retriever.hierarchical_retriever): its classes and signatures,
the level loop, constraints and filters, thresholds, sort, cut and logs."""

from __future__ import annotations

import asyncio
import inspect
import logging
import math
import random

import pytest
from vexo_core.schema import Chunk
from vexo_datastore.core.filters import eq, in_
from vexo_datastore.core.filters.schema import FilterCondition, QueryFilter
from vexo_datastore.data_store import InMemoryDataStore
from vexo_inference import HashingEMInvoker

from conftest import LooseName, check_method, own_names
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever import FulltextRetriever, HierarchicalRetriever, VectorRetriever, hierarchical_retriever
from vexo_retrieval.retriever.retriever import BaseRetriever
from vexo_retrieval.retriever.hierarchical_retriever import ConstraintMode, HierarchicalRetrieverConfig, LevelConfig

LOGGER = "HierarchicalRetriever"


def run(coro):
    return asyncio.run(coro)


class Scored:
    """A chunk-like item with any score (for orders Chunk's float scores cannot show)."""

    def __init__(self, id, score):
        self.id = id
        self.score = score

    def __repr__(self):
        return f"Scored({self.id!r}, {self.score!r})"


class Recorder:
    """A level retriever answering with prepared items per query; records each call as made."""

    def __init__(self, items=None, by_query=None, error=None):
        self.items = items if items is not None else []
        self.by_query = by_query or {}
        self.error = error
        self.calls = []

    async def retrieve(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return list(self.by_query.get(args[0], self.items))


def chunks(*specs):
    """chunks("a", ("b", 0.5)) -> Chunk records; a bare id has no score."""
    out = []
    for spec in specs:
        id_, score = (spec, None) if isinstance(spec, str) else spec
        out.append(Chunk(id=id_, content=f"text {id_}", score=score))
    return out


def ids(items):
    return [i.id for i in items]


def hierarchy(*levels, **config):
    made = []
    for spec in levels:
        values = {"filter_key": "parent_id", "top_k": 10}
        values.update(spec)
        made.append(LevelConfig(**values))
    return HierarchicalRetriever(HierarchicalRetrieverConfig(levels=made, **config))


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "INFO"]


@pytest.fixture(autouse=True)
def info_logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)


# ---------------------------------------------------------------------------
# Construction and the query


def test_config_must_be_the_config_record():
    with pytest.raises(RetrievalTypeError) as info:
        HierarchicalRetriever(config={"levels": []})
    assert str(info.value) == "The retriever config is invalid. Pass a valid hierarchical retriever config and retry."

    class MyConfig(HierarchicalRetrieverConfig):
        pass

    config = MyConfig(levels=[LevelConfig(name="doc", retriever=Recorder(), top_k=1, filter_key="k")])
    assert HierarchicalRetriever(config).config is config


def test_missing_query_is_refused_before_any_level(caplog):
    level = Recorder(chunks("a"))
    retriever = hierarchy({"name": "doc", "retriever": level})
    with pytest.raises(RetrievalValueError) as info:
        run(retriever.retrieve())
    assert str(info.value) == "The query is missing. Pass a non-empty query string and retry."
    assert level.calls == [] and not caplog.records


def test_an_empty_query_goes_to_every_level():
    doc, chunk = Recorder(chunks("d1")), Recorder(chunks("c1"))
    run(hierarchy({"name": "doc", "retriever": doc}, {"name": "chunk", "retriever": chunk}).retrieve(""))
    assert [args for args, _ in doc.calls + chunk.calls] == [("",), ("",)]


# ---------------------------------------------------------------------------
# What each level's retriever receives


def test_caller_top_k_and_threshold_change_nothing_and_other_keywords_pass():
    doc = Recorder(chunks(("d1", 0.2), ("d2", 0.1)))
    chunk = Recorder(chunks(("c1", 0.3)))
    retriever = hierarchy({"name": "doc", "retriever": doc, "top_k": 7}, {"name": "chunk", "retriever": chunk, "top_k": 3})
    result = run(retriever.retrieve("q", top_k=1, threshold=0.99, store_option="x"))
    assert ids(result) == ["c1"]
    assert doc.calls == [(("q",), {"store_option": "x", "top_k": 7})]
    assert chunk.calls == [(("q",), {"store_option": "x", "top_k": 3})]


def test_keyword_names_are_left_out_by_the_hosts_equality():
    # The same rule as the ensemble's children: a name equal to top_k,
    # threshold or query_filter by == never reaches a level.
    doc = Recorder(chunks("d1"))
    run(hierarchy({"name": "doc", "retriever": doc, "top_k": 2}).retrieve("q", **{LooseName("limit"): 1, "other": 2}))
    assert doc.calls == [(("q",), {"other": 2, "top_k": 2})]


def test_a_single_level_is_never_constrained():
    only = Recorder(chunks("a"))
    result = run(hierarchy({"name": "doc", "retriever": only, "constrain_by": "previous", "filter_key": "unused"}).retrieve("q"))
    assert ids(result) == ["a"]
    assert only.calls == [(("q",), {"top_k": 10})]


CALLER_FILTER = eq("lang", "en")


@pytest.mark.parametrize("caller_filter", [None, CALLER_FILTER], ids=["no-caller-filter", "caller-filter"])
@pytest.mark.parametrize("constrain_by", [None, "previous", "all"])
def test_the_filter_each_level_receives(caller_filter, constrain_by):
    doc = Recorder(chunks("d1", "d2"))
    chunk = Recorder(chunks("c1"))
    retriever = hierarchy(
        {"name": "doc", "retriever": doc},
        {"name": "chunk", "retriever": chunk, "constrain_by": constrain_by, "filter_key": "metadata.doc"},
    )
    run(retriever.retrieve("q", query_filter=caller_filter))
    doc_kwargs, chunk_kwargs = doc.calls[0][1], chunk.calls[0][1]
    if caller_filter is None:
        assert "query_filter" not in doc_kwargs
    else:
        assert doc_kwargs["query_filter"] is caller_filter
    sent = chunk_kwargs.get("query_filter", "absent")
    clause = in_("metadata.doc", ["d1", "d2"])
    if constrain_by is None:
        assert sent is caller_filter if caller_filter is not None else sent == "absent"
    elif caller_filter is None:
        assert sent == clause
    else:
        assert isinstance(sent, QueryFilter) and sent.condition == FilterCondition.AND
        assert sent.filters[0] is caller_filter and sent.filters[1] == clause


def test_previous_keeps_repeated_ids_in_order_and_all_takes_distinct_ids():
    first, second = Recorder(chunks(("a", 0.9), ("b", 0.8))), Recorder(chunks(("b", 0.9), ("c", 0.8)))
    previous, everything = Recorder(), Recorder()
    retriever = hierarchy(
        {"name": "one", "retriever": first},
        {"name": "two", "retriever": second},
        {"name": "three", "retriever": everything, "constrain_by": ConstraintMode.ALL},
        {"name": "four", "retriever": previous, "constrain_by": "previous", "filter_key": "parent"},
    )
    # "three" finds nothing, so "four", constrained to it, never runs.
    assert run(retriever.retrieve("q")) == []
    assert sorted(everything.calls[0][1]["query_filter"].value) == ["a", "b", "c"]
    assert previous.calls == []

    repeated = Recorder(chunks(("a", 0.9), ("b", 0.8), ("a", 0.7)))
    after = Recorder()
    run(hierarchy({"name": "one", "retriever": repeated}, {"name": "two", "retriever": after, "constrain_by": "previous"}).retrieve("q"))
    assert after.calls[0][1]["query_filter"].value == ["a", "b", "a"]


def test_determine_constraint_ids_directly():
    retriever = hierarchy({"name": "one", "retriever": Recorder()}, {"name": "two", "retriever": Recorder()})
    found = {"one": chunks("a", "b", "a"), "two": chunks("b", "c")}
    levels = retriever.config.levels
    previous = LevelConfig(name="x", retriever=1, top_k=1, filter_key="k", constrain_by="previous")
    every = LevelConfig(name="x", retriever=1, top_k=1, filter_key="k", constrain_by="all")
    assert retriever._determine_constraint_ids(previous, 0, found) is None
    assert retriever._determine_constraint_ids(levels[1], 1, found) is None
    assert retriever._determine_constraint_ids(previous, 1, found) == ["a", "b", "a"]
    assert retriever._determine_constraint_ids(previous, 2, found) == ["b", "c"]
    assert sorted(retriever._determine_constraint_ids(every, 2, found)) == ["a", "b", "c"]
    assert retriever._determine_constraint_ids(previous, 1, {}) == []


def test_build_level_filter_directly():
    retriever = hierarchy({"name": "one", "retriever": Recorder()})
    lvl = retriever.config.levels[0]
    assert retriever._build_level_filter(None, lvl, None) is None
    assert retriever._build_level_filter(CALLER_FILTER, lvl, None) is CALLER_FILTER
    assert retriever._build_level_filter(None, lvl, ["a"]) == in_("parent_id", ["a"])
    both = retriever._build_level_filter(CALLER_FILTER, lvl, ["a"])
    assert both == QueryFilter(filters=[CALLER_FILTER, in_("parent_id", ["a"])], condition=FilterCondition.AND)


# ---------------------------------------------------------------------------
# The loop


def test_an_empty_previous_level_short_circuits_whatever_the_output_level(caplog):
    doc, empty, last = Recorder(chunks("d1")), Recorder([]), Recorder(chunks("x"))
    retriever = hierarchy(
        {"name": "doc", "retriever": doc},
        {"name": "section", "retriever": empty, "constrain_by": "previous"},
        {"name": "chunk", "retriever": last, "constrain_by": "previous"},
        output_level="doc",
    )
    assert run(retriever.retrieve("q")) == []
    assert last.calls == []
    assert info_lines(caplog)[-2:] == [
        "[Level 'section'] No results after retrieval and filtering",
        "[Level 'chunk'] Short-circuit: no constraint IDs available from prior levels",
    ]


def test_an_empty_level_is_followed_by_an_unconstrained_level(caplog):
    empty, second = Recorder([]), Recorder(chunks(("s", 0.4)))
    result = run(hierarchy({"name": "first", "retriever": empty}, {"name": "second", "retriever": second}).retrieve("q"))
    assert ids(result) == ["s"]
    assert "[Level 'first'] No results after retrieval and filtering" in info_lines(caplog)


def test_all_runs_when_some_earlier_level_found_results():
    found, empty, every = Recorder(chunks("a")), Recorder([]), Recorder(chunks("z"))
    result = run(
        hierarchy(
            {"name": "one", "retriever": found},
            {"name": "two", "retriever": empty},
            {"name": "three", "retriever": every, "constrain_by": "all"},
        ).retrieve("q")
    )
    assert ids(result) == ["z"] and every.calls[0][1]["query_filter"].value == ["a"]


@pytest.mark.parametrize(
    "output_level, final_top_k, expected",
    [(None, None, ["c1", "c2", "c3", "c4"]), ("doc", None, ["d1", "d2"]), (None, 3, ["c1", "c2", "c3"]), ("doc", 1, ["d1"])],
)
def test_output_level_and_final_top_k(output_level, final_top_k, expected):
    doc = Recorder(chunks(("d1", 0.9), ("d2", 0.8)))
    chunk = Recorder(chunks(("c3", 0.5), ("c1", 0.9), ("c4", 0.1), ("c2", 0.6)))
    retriever = hierarchy(
        {"name": "doc", "retriever": doc},
        {"name": "chunk", "retriever": chunk},
        output_level=output_level,
        final_top_k=final_top_k,
    )
    assert ids(run(retriever.retrieve("q"))) == expected


@pytest.mark.parametrize(
    "names, expected",
    [(["", "chunk"], ["e1"]), (["doc", "", "chunk"], ["e1"]), (["doc", "chunk", ""], ["e1"])],
    ids=["first", "middle", "last"],
)
def test_an_output_level_named_by_the_empty_string_is_that_level(names, expected):
    answers = {"": chunks(("e1", 0.5))}
    levels = [{"name": n, "retriever": Recorder(answers.get(n, chunks((f"{n}1", 0.9))))} for n in names]
    assert ids(run(hierarchy(*levels, output_level="").retrieve("q"))) == expected


def test_level_results_are_the_retrievers_own_objects():
    made = chunks(("b", 0.5), ("a", 0.9))
    result = run(hierarchy({"name": "doc", "retriever": Recorder(made)}).retrieve("q"))
    assert result[0] is made[1] and result[1] is made[0]
    assert [c.score for c in made] == [0.5, 0.9]


def test_a_level_is_cut_to_its_top_k_after_sorting():
    many = Recorder(chunks(*[(f"c{i:02}", i / 100) for i in range(30)]))
    result = run(hierarchy({"name": "doc", "retriever": many, "top_k": 5}).retrieve("q"))
    assert ids(result) == ["c29", "c28", "c27", "c26", "c25"]


def test_level_threshold_is_inclusive_and_drops_missing_scores():
    level = Recorder(chunks(("keep-07", 0.7), ("keep-09", 0.9), ("drop-069", 0.69), "no-score"))
    result = run(hierarchy({"name": "doc", "retriever": level, "score_threshold": 0.7}).retrieve("q"))
    assert ids(result) == ["keep-09", "keep-07"]


def test_done_when_the_sort_example_holds():
    retriever = hierarchy({"name": "doc", "retriever": Recorder()})
    items = chunks(("b", 0.5), ("a", 0.5), ("c", 0.9), "d")
    assert ids(retriever._stable_sort_and_limit(items, 10)) == ["c", "a", "b", "d"]
    zero = chunks(("none", None), ("minus", -1.0), ("zero", 0.0))
    assert ids(retriever._stable_sort_and_limit(zero, 10)) == ["zero", "minus", "none"]
    assert ids(retriever._stable_sort_and_limit(items, 2)) == ["c", "a"]


def reference_sort(items, limit):
    return sorted(items, key=lambda c: (-c.score if c.score is not None else math.inf, c.id))[:limit]


SCORE_POOLS = {
    "floats": [None, 0.5, 0.25, 0.9, -1.0],
    "ints-and-infinities": [None, 0.0, -0.0, 1, 2, -1, 0.25, math.inf, -math.inf],
    "big-ints-and-bools": [None, 0.5, 1, 10**20, -(10**20), True, False, 3.5],
}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("pool", SCORE_POOLS)
def test_sort_agrees_with_the_hosts_sort(pool, seed):
    """Ties, repeated ids, missing, integer and infinite scores: the same objects in the same order."""
    rng = random.Random(seed)
    items = [Scored(rng.choice("abcde"), rng.choice(SCORE_POOLS[pool])) for _ in range(40)]
    retriever = hierarchy({"name": "doc", "retriever": Recorder()})
    for limit in (0, 7, 100):
        got = retriever._stable_sort_and_limit(items, limit)
        assert [id(x) for x in got] == [id(x) for x in reference_sort(items, limit)]


def test_sort_of_nan_scores_follows_the_host():
    items = [Scored("b", float("nan")), Scored("a", 0.5), Scored("c", float("nan")), Scored("a", None)]
    retriever = hierarchy({"name": "doc", "retriever": Recorder()})
    assert [id(x) for x in retriever._stable_sort_and_limit(items, 10)] == [id(x) for x in reference_sort(items, 10)]


def test_sort_returns_a_new_list():
    items = chunks(("a", 0.9))
    retriever = hierarchy({"name": "doc", "retriever": Recorder()})
    assert retriever._stable_sort_and_limit(items, 5) is not items


def _plain_levels(levels, output_level, final_top_k):
    """(constraint ids each level's retriever got, the returned items) by the rules alone."""

    def sort_and_cut(items, limit):
        return sorted(items, key=lambda c: (-c.score if c.score is not None else math.inf, c.id))[:limit]

    stored, asked = {}, []
    for idx, level in enumerate(levels):
        constraint = None
        if idx > 0 and level["constrain_by"] == "previous":
            constraint = [c.id for c in stored.get(levels[idx - 1]["name"], [])]
        elif idx > 0 and level["constrain_by"] == "all":
            constraint = sorted({c.id for earlier in levels[:idx] for c in stored.get(earlier["name"], [])})
        if constraint == []:
            return asked, []
        asked.append(constraint)
        found = level["items"]
        if level["score_threshold"] is not None:
            found = [c for c in found if c.score is not None and c.score >= level["score_threshold"]]
        stored[level["name"]] = sort_and_cut(found, level["top_k"])
    result = stored.get(output_level or levels[-1]["name"], [])
    return asked, result if final_top_k is None else sort_and_cut(result, final_top_k)


@pytest.mark.parametrize("seed", range(3))
def test_level_loops_agree_with_the_plain_rules(seed):
    """Constraints from the previous or all earlier levels (repeated ids kept or folded), empty levels that end
    the loop or not, inclusive thresholds, ties sorted by id, cuts per level and at the end."""
    rng = random.Random(seed)
    for _ in range(150):
        levels = [
            {
                "name": f"level{i}",
                "items": chunks(
                    *[(rng.choice("abcA\u00e9"), rng.choice([None, -1.0, 0.0, 0.5, 0.5, 0.9])) for _ in range(rng.randint(0, 5))]
                ),
                "top_k": rng.randint(1, 4),
                "constrain_by": rng.choice([None, "previous", "all"]),
                "score_threshold": rng.choice([None, 0.0, 0.5]),
            }
            for i in range(rng.randint(1, 4))
        ]
        output_level = rng.choice([None] + [level["name"] for level in levels])
        final_top_k = rng.choice([None, 1, 2, 5])
        recorders = [Recorder(level["items"]) for level in levels]
        specs = [{**{k: v for k, v in level.items() if k != "items"}, "retriever": r} for level, r in zip(levels, recorders)]
        got = run(hierarchy(*specs, output_level=output_level, final_top_k=final_top_k).retrieve("q"))
        asked, expected = _plain_levels(levels, output_level, final_top_k)
        case = (levels, output_level, final_top_k)
        assert [id(c) for c in got] == [id(c) for c in expected], case
        sent = [calls[0][1].get("query_filter") for calls in (r.calls for r in recorders) if calls]
        sent = [None if f is None else f.value for f in sent]
        assert [None if ids_ is None else sorted(ids_) for ids_ in sent] == [
            None if ids_ is None else sorted(ids_) for ids_ in asked
        ], case
        assert [ids_ for ids_, level in zip(sent, levels) if level["constrain_by"] == "previous"] == [
            ids_ for ids_, level in zip(asked, levels) if level["constrain_by"] == "previous"
        ], case


def test_a_batch_runs_one_loop_per_query(caplog):
    doc = Recorder(by_query={"tea": chunks(("t", 0.9)), "coffee": chunks(("c", 0.8), ("k", 0.7))})
    result = run(hierarchy({"name": "doc", "retriever": doc}).retrieve(["tea", "coffee"]))
    assert [ids(r) for r in result] == [["t"], ["c", "k"]]
    assert sorted(info_lines(caplog)) == [
        "[Level 'doc'] unconstrained, constraint_ids=N/A, count=1",
        "[Level 'doc'] unconstrained, constraint_ids=N/A, count=2",
    ]


def test_done_when_the_log_example_holds(caplog):
    doc = Recorder(chunks(*[(f"d{i:02}", 1 - i / 100) for i in range(20)]))
    chunk = Recorder(chunks(*[(f"c{i:02}", 0.75 if i < 12 else 0.5) for i in range(50)]))
    retriever = hierarchy(
        {"name": "doc", "retriever": doc, "top_k": 20},
        {"name": "chunk", "retriever": chunk, "top_k": 50, "constrain_by": "previous", "score_threshold": 0.7},
    )
    assert len(run(retriever.retrieve("q"))) == 12
    assert info_lines(caplog) == [
        "[Level 'doc'] unconstrained, constraint_ids=N/A, count=20",
        "[Level 'chunk'] constrained, constraint_ids=20 IDs, before_threshold=50, after_threshold=12",
    ]


def test_log_counts_include_the_cut(caplog):
    level = Recorder(chunks(*[(f"c{i}", 0.9) for i in range(8)]))
    run(hierarchy({"name": "doc", "retriever": level, "top_k": 3, "score_threshold": 0.5}).retrieve("q"))
    assert info_lines(caplog) == ["[Level 'doc'] unconstrained, constraint_ids=N/A, before_threshold=8, after_threshold=3"]


# ---------------------------------------------------------------------------
# Failures and overrides


class Down(Exception):
    pass


def test_a_level_failure_reaches_the_caller_unchanged_without_a_log_line(caplog):
    error = Down("store down")
    doc, chunk = Recorder(chunks("d1")), Recorder(error=error)
    with pytest.raises(Down) as info:
        run(hierarchy({"name": "doc", "retriever": doc}, {"name": "chunk", "retriever": chunk}).retrieve("q"))
    assert info.value is error
    assert info_lines(caplog) == ["[Level 'doc'] unconstrained, constraint_ids=N/A, count=1"]


@pytest.mark.parametrize(
    "items, threshold, error",
    [
        ([object()], 0.5, AttributeError),
        ([Scored("a", "high")], 0.5, TypeError),
        ([Scored("a", "high"), Scored("b", 0.5)], None, TypeError),
        ([Scored(1, 0.5), Scored("b", 0.5)], None, TypeError),
    ],
    ids=["no-score", "text-score-threshold", "text-score-sort", "mixed-ids"],
)
def test_unsortable_results_raise_the_hosts_error(items, threshold, error):
    with pytest.raises(error):
        run(hierarchy({"name": "doc", "retriever": Recorder(items), "score_threshold": threshold}).retrieve("q"))


def test_a_level_retriever_that_is_not_a_retriever_fails_when_called():
    with pytest.raises(AttributeError):
        run(hierarchy({"name": "doc", "retriever": "not a retriever"}).retrieve("q"))


def test_protected_methods_are_dispatched_on_the_instance():
    class OnlyFirst(HierarchicalRetriever):
        def _determine_constraint_ids(self, level, level_idx, results_by_level):
            return ["fixed"] if level_idx else None

        def _stable_sort_and_limit(self, chunks, limit):
            return list(reversed(chunks))[:limit]

    doc, chunk = Recorder(chunks(("d1", 0.9))), Recorder(chunks(("c1", 0.9), ("c2", 0.1)))
    config = HierarchicalRetrieverConfig(
        levels=[
            LevelConfig(name="doc", retriever=doc, top_k=5, filter_key="k"),
            LevelConfig(name="chunk", retriever=chunk, top_k=5, filter_key="k"),
        ]
    )
    assert ids(run(OnlyFirst(config).retrieve("q"))) == ["c2", "c1"]
    assert chunk.calls[0][1]["query_filter"] == in_("k", ["fixed"])


def test_cancelling_the_caller_cancels_the_running_level():
    started, cancelled = asyncio.Event(), []

    class Waiting:
        async def retrieve(self, query, **kwargs):
            started.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.append(query)
                raise

    async def main():
        task = asyncio.ensure_future(hierarchy({"name": "doc", "retriever": Waiting()}).retrieve("q"))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert cancelled == ["q"]


# ---------------------------------------------------------------------------
# Over a real store: documents, then their chunks


def test_documents_then_chunks_over_real_stores():
    docs = InMemoryDataStore()
    docs.add_chunks_sync(
        [
            Chunk(id="tea-guide", content="tea guide: green tea, black tea and how to brew tea"),
            Chunk(id="coffee-guide", content="coffee guide: espresso, cold brew and coffee beans"),
            Chunk(id="kitchen-guide", content="kitchen guide: kettles, water and cleaning"),
        ]
    )
    parts = InMemoryDataStore(em_invoker=HashingEMInvoker())
    parts.add_chunks_sync(
        Chunk(id=f"{doc}-{i}", content=f"{text} part {i}", metadata={"doc_id": f"{doc}-guide"})
        for doc, text in [("tea", "brew green tea cool water"), ("coffee", "brew coffee hot water"), ("kitchen", "boil water kettle")]
        for i in range(3)
    )
    retriever = hierarchy(
        {"name": "document", "retriever": FulltextRetriever(docs), "top_k": 1},
        {"name": "chunk", "retriever": VectorRetriever(parts), "top_k": 5, "constrain_by": "previous", "filter_key": "doc_id"},
    )
    result = run(retriever.retrieve("green tea"))
    assert ids(result) and all(c.metadata["doc_id"] == "tea-guide" for c in result)
    (call,) = parts.calls
    assert call.kwargs["filters"] == in_("doc_id", ["tea-guide"]) and call.kwargs["options"].limit == 5


def test_hierarchical_classes():
    for name in ("ConstraintMode", "LevelConfig", "HierarchicalRetrieverConfig", "HierarchicalRetriever"):
        cls = getattr(hierarchical_retriever, name)
        assert (cls.__module__, cls.__qualname__) == ("vexo_retrieval.retriever.hierarchical_retriever", name)
    assert hierarchical_retriever.ConstraintMode.__bases__ == (__import__("enum").StrEnum,)
    assert HierarchicalRetriever.__orig_bases__ == (BaseRetriever[list[Chunk]],)
    assert own_names(HierarchicalRetriever) == [
        "__init__",
        "_retrieve_single",
        "_determine_constraint_ids",
        "_build_level_filter",
        "_retrieve_level",
        "_stable_sort_and_limit",
    ]
    # All protected methods are instance methods.
    for name in own_names(HierarchicalRetriever):
        assert not isinstance(inspect.getattr_static(HierarchicalRetriever, name), (staticmethod, classmethod))
    field = hierarchical_retriever.LevelConfig.model_fields["retriever"]
    assert field.annotation == BaseRetriever[list[Chunk]]
    assert [type(m).__name__ for m in field.metadata] == ["SkipValidation"]


@pytest.mark.parametrize(
    "name, signature, is_coroutine",
    [
        ("__init__", "(self, config)", False),
        ("_retrieve_single", "(self, query=None, **kwargs)", True),
        ("_determine_constraint_ids", "(self, level, level_idx, results_by_level)", False),
        ("_build_level_filter", "(self, base_filter, level, constraint_ids)", False),
        ("_retrieve_level", "(self, level, query, level_filter, constraint_ids, **kwargs)", True),
        ("_stable_sort_and_limit", "(self, chunks, limit)", False),
    ],
)
def test_signatures(name, signature, is_coroutine):
    check_method(HierarchicalRetriever, name, signature, is_coroutine)
