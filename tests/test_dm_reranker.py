"""The decisions-model reranker with a scripted decisions model."""

from __future__ import annotations

import asyncio
import inspect

import pytest

from vexo_core.schema import Chunk, ContextConfig
from vexo_inference.builder import register_provider
from vexo_inference.component import DMComponent
from vexo_inference.dm_invoker import CallableDMInvoker
from vexo_inference.schema import DMQuestion, DMQuestionType, ScoreAnswer
from vexo_inference.schema.dm import BooleanAnswer
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.reranker import dm_reranker as dm
from vexo_retrieval.reranker.dm_reranker import DMReranker
from vexo_retrieval.reranker.reranker import BaseReranker

TOP_N_MESSAGE = "top_n must be greater than zero. Pass a positive integer and retry."
QUESTION_MESSAGE = (
    "relevance_question must be a `score` question with at least two criteria and string instructions containing "
    "`{document}`. Add the `{document}` placeholder to the template and retry."
)


def grader(grades):
    """A decisions model answering question i with grades[i] (a value, an answer object, or missing)."""

    def respond(state, questions, hyperparameters):
        answers = {}
        for name in questions:
            g = grades[int(name.rsplit("_", 1)[1])]
            if g is None:
                continue
            answers[name] = g if not isinstance(g, (int, float)) else ScoreAnswer(score=g)
        return answers

    return CallableDMInvoker(respond)


def chunks(n):
    return [Chunk(id=f"c{i}", content=f"document {i}", metadata={"k": [i]}, score=None) for i in range(n)]


def run(coro):
    return asyncio.run(coro)


def test_module_constants():
    assert dm.CHUNK_CONTENT_CONTEXT_CONFIG == ContextConfig(fields=["content"], template="{content}")
    lines = dm.RELEVANCE_INSTRUCTIONS.split("\n")
    assert len(lines) == 7 and lines[1] == lines[5] == "" and lines[2:5] == ["<candidate_document>", "{document}", "</candidate_document>"]
    assert lines[0].startswith("Read the search query from the `query` field")
    assert lines[6].endswith("do not infer missing facts from outside the document.")
    assert len(dm.RELEVANCE_CRITERIA) == 5 and dm.RELEVANCE_CRITERIA[0].startswith("The document provides no useful")
    assert dm.STATE_DESCRIPTION == "A search query with candidate documents being evaluated for retrieval relevance."
    assert (dm.MIN_CRITERIA, dm.QUESTION_PREFIX) == (2, "relevance_doc_")
    q = dm._DEFAULT_RELEVANCE_QUESTION
    assert q.type == DMQuestionType.SCORE and q.instructions == dm.RELEVANCE_INSTRUCTIONS and q.criteria == dm.RELEVANCE_CRITERIA
    assert (dm.Key.DESCRIPTION, dm.Key.QUERY) == ("description", "query")
    assert dm.Key.__doc__ == "Keys used in the decisions-model request state."
    assert dm.__doc__.startswith("[BETA]") and DMReranker.__doc__.startswith("[BETA]")


def test_shape():
    assert DMReranker.__bases__ == (BaseReranker, DMComponent)
    assert DMReranker._require_query is False
    assert [(p.name, p.default) for p in inspect.signature(DMReranker).parameters.values()] == [
        ("dm_invoker", inspect.Parameter.empty),
        ("top_n", 10),
        ("relevance_question", None),
        ("hyperparameters", None),
    ]
    params = inspect.signature(DMReranker.from_config).parameters
    assert [(p.name, p.kind.name) for p in params.values()] == [
        ("model_id", "POSITIONAL_OR_KEYWORD"),
        ("credentials", "POSITIONAL_OR_KEYWORD"),
        ("config", "POSITIONAL_OR_KEYWORD"),
        ("top_n", "KEYWORD_ONLY"),
        ("relevance_question", "KEYWORD_ONLY"),
        ("hyperparameters", "KEYWORD_ONLY"),
    ]


def test_ranks_copies_by_normalised_grade():
    invoker = grader([1, 4, 1, 0, 3])
    given = chunks(5)
    r = DMReranker(invoker, top_n=4, hyperparameters={"temperature": 0})
    out = run(r.rerank(given, "  which document "))
    assert [(c.id, c.score) for c in out] == [("c1", 1.0), ("c4", 0.75), ("c0", 0.25), ("c2", 0.25)]
    assert all(c.score is None for c in given)
    out[0].metadata["k"].append("x")
    assert given[1].metadata == {"k": [1]}
    ((state, questions, hyper),) = invoker.calls
    assert list(state.items()) == [("description", dm.STATE_DESCRIPTION), ("query", "  which document ")]
    assert list(questions) == [f"relevance_doc_{i}" for i in range(5)]
    q0 = questions["relevance_doc_0"]
    assert q0.type == DMQuestionType.SCORE and q0.criteria == dm.RELEVANCE_CRITERIA
    assert "\n<candidate_document>\ndocument 0\n</candidate_document>\n" in q0.instructions
    assert hyper == {"temperature": 0}


@pytest.mark.parametrize("grades", [[0, 1, 2, 3, 4]])
def test_default_scale(grades):
    out = run(DMReranker(grader(grades)).rerank(chunks(5), "q"))
    assert sorted(c.score for c in out) == [0.0, 0.25, 0.5, 0.75, 1.0]


@pytest.mark.parametrize("query", [None, "", "   "])
def test_no_query_returns_the_callers_list(query):
    invoker = grader([4, 4])
    given = chunks(2)
    assert run(DMReranker(invoker).rerank(given, query)) is given and invoker.calls == []


def test_empty_list_returns_it():
    invoker = grader([])
    given = []
    assert run(DMReranker(invoker).rerank(given, "q")) is given and invoker.calls == []


def test_non_string_query_is_refused_even_for_no_chunks():
    with pytest.raises(RetrievalValueError, match="query for reranker"):
        run(DMReranker(grader([])).rerank([], 42))


def test_single_chunk_costs_one_question():
    invoker = grader([2])
    out = run(DMReranker(invoker).rerank(chunks(1), "q"))
    assert [(c.id, c.score) for c in out] == [("c0", 0.5)]
    assert list(invoker.calls[0][1]) == ["relevance_doc_0"]


@pytest.mark.parametrize(
    "grades, error, message",
    [
        ([4, None, 1], RetrievalValueError,
         "DM response is missing answer for 'relevance_doc_1'. Check the question definitions and the model output, then retry."),
        ([BooleanAnswer(value=True), 5], RetrievalTypeError,
         "The answer for question 'relevance_doc_0' is not a score. Check the question definitions and the model output, then retry."),
        ([1, 5], RetrievalValueError,
         "Invalid DM score for 'relevance_doc_1': 5; expected 0..4. Check the scoring instructions and retry."),
        ([-1], RetrievalValueError,
         "Invalid DM score for 'relevance_doc_0': -1; expected 0..4. Check the scoring instructions and retry."),
    ],
)
def test_defective_answers_fail_the_call(grades, error, message):
    with pytest.raises(error) as info:
        run(DMReranker(grader(grades)).rerank(chunks(len(grades)), "q"))
    assert info.value.message == message


def test_custom_two_criteria_question():
    q = DMQuestion.score(instructions="A: {document} / B: {document} {other}", criteria=("no", "yes"))
    r = DMReranker(grader([0, 1]), relevance_question=q)
    assert r.relevance_question is not q and type(r.relevance_question.criteria) is list
    assert q.criteria == ("no", "yes") or q.criteria == ["no", "yes"]
    out = run(r.rerank(chunks(2), "q"))
    assert [(c.id, c.score) for c in out] == [("c1", 1.0), ("c0", 0.0)]
    instructions = r.dm_invoker.calls[0][1]["relevance_doc_0"].instructions
    assert instructions == "A: document 0 / B: document 0 {other}"


class Q:
    def __init__(self, type=DMQuestionType.SCORE, instructions="{document}", criteria=("a", "b")):
        self.type, self.instructions, self.criteria = type, instructions, criteria


@pytest.mark.parametrize(
    "question",
    [
        Q(criteria=["one"]),
        Q(criteria="abc"),
        Q(criteria=b"ab"),
        Q(criteria=bytearray(b"ab")),
        Q(criteria={"a", "b"}),
        Q(instructions="no placeholder"),
        Q(instructions=b"{document}"),
        Q(type=DMQuestionType.BOOLEAN),
    ],
    ids=["one-criterion", "str", "bytes", "bytearray", "set", "no-placeholder", "bytes-instructions", "boolean"],
)
def test_bad_questions_are_refused(question):
    invoker = grader([])
    with pytest.raises(RetrievalValueError) as info:
        DMReranker(invoker, relevance_question=question)
    assert info.value.message == QUESTION_MESSAGE


@pytest.mark.parametrize("question", [5, "a rubric", object()], ids=["int", "str", "object"])
def test_a_question_without_its_fields_raises_attribute_error(question):
    # As the constructor's doc says: the checks read `type` first.
    with pytest.raises(AttributeError, match="'type'"):
        DMReranker(grader([]), relevance_question=question)


@pytest.mark.parametrize("top_n", [True, 0, -1, 2.0, "3", None])
def test_bad_top_n(top_n):
    with pytest.raises(RetrievalValueError) as info:
        DMReranker(grader([]), top_n=top_n)
    assert info.value.message == TOP_N_MESSAGE


def test_top_n_larger_than_the_list_and_ties():
    out = run(DMReranker(grader([2, 2, 3]), top_n=50).rerank(chunks(3), "q"))
    assert [c.id for c in out] == ["c2", "c0", "c1"]


def test_hyperparameters_are_copied():
    hyper = {"opts": {"t": 1}}
    r = DMReranker(grader([1]), hyperparameters=hyper)
    hyper["opts"]["t"] = 2
    run(r.rerank(chunks(1), "q"))
    assert r.dm_invoker.calls[0][2] == {"opts": {"t": 1}}


def test_hyperparameters_are_copied_by_the_modules_deepcopy_as_it_stands(monkeypatch):
    copied = []

    def deepcopy(value):
        copied.append(value)
        return {"copy": value}

    hyper = {"t": 1}
    monkeypatch.setattr(dm, "deepcopy", deepcopy)
    assert DMReranker(grader([1]), hyperparameters=hyper).hyperparameters == {"copy": hyper}
    assert copied == [hyper]


def test_from_config_builds_through_the_component_factory():
    made = []

    def factory(model_id, credentials, config):
        made.append((str(model_id), credentials, config))
        return grader([3, 1])

    register_provider("dm", "scripted", factory)
    try:
        r = DMReranker.from_config("scripted/judge", "cred", {"a": 1}, top_n=1)

        class Sub(DMReranker):
            pass

        assert type(Sub.from_config("scripted/judge")) is Sub
        with pytest.raises(RetrievalValueError):
            DMReranker.from_config("scripted/judge", top_n=0)
        with pytest.raises(TypeError):
            DMReranker.from_config("scripted/judge", None, None, 5)
    finally:
        register_provider("dm", "scripted", None)
    assert made[0] == ("scripted/judge", "cred", {"a": 1})
    assert r.top_n == 1
    assert [c.id for c in run(r.rerank(chunks(2), "q"))] == ["c0"]


def test_invoker_errors_pass_unchanged():
    def boom(*a):
        raise ConnectionError("down")

    with pytest.raises(ConnectionError):
        run(DMReranker(CallableDMInvoker(boom)).rerank(chunks(2), "q"))
