import asyncio
import json
import math
import os
import subprocess
import sys
from abc import ABC

import pytest
from pydantic import BaseModel

from asyncio import run
from vexo_core.schema import Component
from vexo_inference.builder import build_dm_invoker, build_em_invoker, build_lm_invoker, register_provider
from vexo_inference.component import DMComponent, EMComponent, LMComponent, LMComponentSlot
from vexo_inference.dm_invoker.dm_invoker import CallableDMInvoker
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.exceptions import BaseInvokerError, InvokerRuntimeError, ProviderInternalError, ProviderRateLimitError
from vexo_inference.exceptions.extractor_strategy.jina_strategy import (
    HTTP_SERVER_ERROR_MAX,
    HTTP_SERVER_ERROR_MIN,
    JinaExtractionStrategy,
)
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.lm_invoker import CallableLMInvoker, ScriptedLMInvoker
from vexo_inference.request_processor import LMRequestProcessor, UsesLM
from vexo_inference.schema import Attachment, DMQuestion, DMQuestionType, LMOutput, Message, ScoreAnswer


def test_hashing_vectors_are_normalised_and_deterministic():
    invoker = HashingEMInvoker(dimensions=64)
    single = run(invoker.invoke("Hello, World"))
    batch = run(invoker.invoke(["Hello, World", "hello world", "unrelated text"]))
    assert len(single) == 64
    assert math.isclose(sum(v * v for v in single), 1.0)
    assert batch[0] == single == batch[1]  # case and punctuation do not matter
    assert batch[2] != single
    assert run(invoker.invoke([])) == []
    assert run(invoker.invoke("...")) == [0.0] * 64  # no words, no direction
    # Same vector in a process with another hash seed.
    code = "import json; from vexo_inference.em_invoker import HashingEMInvoker; print(json.dumps(HashingEMInvoker(dimensions=64).embed_sync('Hello, World')))"
    other = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "123"}
    )
    assert json.loads(other.stdout) == single


def test_hashing_similarity_follows_shared_words():
    invoker = HashingEMInvoker()
    query, near, far = (invoker.embed_sync(t) for t in ("red apple pie", "apple pie recipe", "stock market crash"))
    dot = lambda a, b: sum(x * y for x, y in zip(a, b))
    assert dot(query, near) > dot(query, far)
    both = invoker.embed_sync(("red apple", "pie"))
    assert dot(both, query) > 0.9


def test_hashing_inputs_and_attachments():
    text_only = HashingEMInvoker()
    image = Attachment.from_bytes(b"\x89PNG\r\n\x1a\n....")
    assert image.kind == "image" and text_only._supported_attachments == set()
    with pytest.raises(ValueError, match="does not embed image"):
        run(text_only.invoke(image))
    for bad in (None, 3, b"bytes", ["ok", 4], ()):
        with pytest.raises((TypeError, ValueError)):
            run(text_only.invoke(bad))
    multimodal = HashingEMInvoker(supported_attachments={"image"})
    first, again = run(multimodal.invoke([image, image]))
    assert first == again and math.isclose(sum(v * v for v in first), 1.0)
    with pytest.raises(ValueError):
        HashingEMInvoker(supported_attachments={"smell"})
    with pytest.raises(ValueError):
        HashingEMInvoker(dimensions=1)


def test_build_em_invoker_local():
    invoker = build_em_invoker("local/hashing-128")
    assert isinstance(invoker, HashingEMInvoker) and invoker.dimensions == 128
    assert build_em_invoker(model_id="local", config={"dimensions": 32}).dimensions == 32
    with pytest.raises(ValueError, match="No EM provider 'acme'"):
        build_em_invoker("acme/model")


def _answer_with(text):
    return CallableLMInvoker(lambda messages: text)


def test_lm_component_prompt_slots_and_fallbacks():
    class Rewriter(LMComponent):
        prompt_vars = {"query"}
        default_system_template = "Rewrite the query."

    seen = []

    def record(messages):
        seen.append(messages)
        return "rewritten"

    component = Rewriter(lm_invoker=CallableLMInvoker(record))
    output = run(component._invoke_lm(query="cats {literal}"))
    assert isinstance(output, LMOutput) and output.text == "rewritten"
    assert [m.role.value for m in seen[0]] == ["system", "user"]
    assert seen[0][1].text == "cats {literal}"

    def broken(messages):
        raise RuntimeError("down")

    with_fallback = Rewriter(lm_invoker=CallableLMInvoker(broken), fallback_lms=[_answer_with("from fallback")])
    assert run(with_fallback._invoke_lm(query="q")).text == "from fallback"
    only_broken = Rewriter(lm_invoker=CallableLMInvoker(broken))
    with pytest.raises(RuntimeError, match="down"):
        run(only_broken._invoke_lm(query="q"))

    class Repairer(LMComponent):
        pass

    repairer = Repairer.__new__(Repairer)
    repairer.lm_slots = {
        "default": LMComponentSlot(prompt_vars={"query"}, default_system_template="Write SQL."),
        "retry": LMComponentSlot(prompt_vars={"failed_query", "error_message"}, default_system_template="Fix {failed_query}"),
    }
    retry_seen = []
    LMComponent.__init__(
        repairer,
        lm_invoker={"default": _answer_with("SELECT 1"), "retry": CallableLMInvoker(lambda m: retry_seen.append(m) or "SELECT 2")},
        fallback_lms={"default": [], "retry": []},
    )
    assert run(repairer._invoke_lm(query="q")).text == "SELECT 1"
    assert run(repairer._invoke_lm(failed_query="SELEC", error_message="bad", slot="retry")).text == "SELECT 2"
    assert retry_seen[0][0].text == "Fix SELEC"
    assert retry_seen[0][1].text == "failed_query: SELEC\nerror_message: bad"
    with pytest.raises(ValueError, match="Unknown slot"):
        run(repairer._invoke_lm(query="q", slot="other"))


def test_lm_component_fills_declared_variables_a_call_leaves_out():
    class Repairer(LMComponent):
        pass

    seen = []
    repairer = Repairer.__new__(Repairer)
    repairer.lm_slots = {
        "default": LMComponentSlot(prompt_vars={"query"}),
        "retry": LMComponentSlot(prompt_vars={"schema", "failed_query"}, default_system_template="[{schema}] {failed_query} {other}"),
    }
    LMComponent.__init__(
        repairer,
        lm_invoker={"default": _answer_with("x"), "retry": CallableLMInvoker(lambda m: seen.append(m) or "y")},
    )
    run(repairer._invoke_lm(failed_query="SELEC", slot="retry"))
    # Declared but not given: empty; not declared: left as written. The user message holds only what was given.
    assert seen[0][0].text == "[] SELEC {other}"
    assert seen[0][1].text == "SELEC"


def _scripted_run(invoker, prompts, timeout=2.0):
    async def main():
        return await asyncio.wait_for(asyncio.gather(*(invoker.invoke(p) for p in prompts)), timeout)

    return run(main())


def test_scripted_invoker_answers_by_prompt_and_raises_scripted_errors():
    keyed = ScriptedLMInvoker({"cats": "felines", "dogs": ValueError("no dogs"), "fish": lambda m: m[-1].text * 2})
    assert run(keyed.invoke([Message.system("ignored"), Message.user("cats")])).text == "felines"
    assert run(keyed.invoke("cats")).text == "felines"  # a prompt's reply serves every time
    assert run(keyed.invoke("fish")).text == "fishfish"
    with pytest.raises(ValueError, match="no dogs"):
        run(keyed.invoke("dogs"))
    with pytest.raises(InvokerRuntimeError, match="no reply for the prompt 'birds'"):
        run(keyed.invoke("birds"))
    assert keyed.remaining == 3
    with pytest.raises(asyncio.CancelledError):
        run(ScriptedLMInvoker([asyncio.CancelledError]).invoke("q"))
    for bad in ("text", 3, None):
        with pytest.raises(TypeError):
            ScriptedLMInvoker(bad)
    for bad in ({"delay": -1}, {"delay": "1"}, {"rendezvous": -1}, {"rendezvous": 1.5}):
        with pytest.raises(ValueError):
            ScriptedLMInvoker([], **bad)


def test_scripted_invoker_rendezvous_proves_calls_run_together():
    together = ScriptedLMInvoker(["a", "b", "c", "d", "e", "f"], rendezvous=3, delay=0.001)
    assert [o.text for o in _scripted_run(together, ["1", "2", "3"])] == ["a", "b", "c"]
    assert together.max_concurrent == 3
    # A second round meets again, also on another event loop.
    assert [o.text for o in _scripted_run(together, ["4", "5", "6"])] == ["d", "e", "f"]

    alone = ScriptedLMInvoker(["a", "b", "c"], rendezvous=3)

    async def one_after_another():
        return [await alone.invoke(p) for p in "123"]

    with pytest.raises(TimeoutError):
        run(asyncio.wait_for(one_after_another(), 0.05))
    assert alone.max_concurrent == 1 and alone._active == 0


def test_structured_output_and_from_config():
    class Answer(BaseModel):
        queries: list[str]

    invoker = CallableLMInvoker(lambda m: {"queries": ["a", "b"]}, response_schema=Answer)
    output = run(invoker.invoke("question"))
    assert isinstance(output.structured_output, Answer) and output.structured_output.queries == ["a", "b"]
    assert LMComponent(lm_invoker=invoker)._parse_structured_output(output) is output.structured_output
    assert run(CallableLMInvoker(lambda m: "plain").invoke("q")).structured_output is None

    class Extractor(LMComponent):
        default_user_template = "Query: {query}"

        def __init__(self, lm_invoker, label):
            LMComponent.__init__(self, lm_invoker)
            self.label = label

    built = Extractor.from_config(model_id="local/echo", config={"response_schema": Answer}, label="x")
    assert built.label == "x" and built.lm_invoker.response_schema is Answer
    echoed = run(built.lm_invoker.prompt.invoke(query="hello", history=[Message.assistant("earlier")]))
    assert echoed.text == "Query: hello"
    with pytest.raises(TypeError):
        LMComponent(lm_invoker="not an invoker")


def test_components_combine_with_abc_and_each_other():
    class Base(Component, ABC):
        pass

    class Both(Base, LMComponent):
        pass

    instance = Both(lm_invoker=_answer_with("x"))
    assert instance._logger.name == "Both"
    em = EMComponent(HashingEMInvoker(dimensions=16))
    vectors = run(em._invoke_em(["a b", "a b", "zzz"]))
    similarities = em._calculate_similarities(vectors[0], vectors)
    assert similarities[0] == pytest.approx(1.0) and similarities[1] == pytest.approx(1.0)
    assert em._calculate_similarities(vectors[0], [[0.0] * 16]) == [0.0]


def test_request_processor_and_uses_lm():
    processor = LMRequestProcessor(
        lm_invoker=CallableLMInvoker(lambda m: f"```sql\n{m[-1].text}\n```"),
        system_template="Fix the SQL.",
        user_template="{query} failed with {error_message}",
    )
    answer = run(processor.process(query="SELEC 1", error_message="syntax"))
    assert answer == "```sql\nSELEC 1 failed with syntax\n```"
    assert processor.calls == [{"query": "SELEC 1", "error_message": "syntax"}]
    cascade = processor.to_lm_invoker_cascade()
    assert cascade.lm_invoker is processor.lm_invoker and cascade.fallback_lms == []

    class Extractor(UsesLM):
        def __init__(self, lm_request_processor):
            self.lm_request_processor = lm_request_processor

    made = Extractor.from_lm_components(_answer_with('{"k": 1}'))
    assert run(made.lm_request_processor.process(query="q")) == '{"k": 1}'


def test_dm_component_and_questions():
    question = DMQuestion.score(instructions="Grade {document}", criteria=["bad", "ok", "good"])
    assert question.type == DMQuestionType.SCORE
    copy = question.model_copy(deep=True, update={"criteria": ["x", "y"]})
    assert copy.criteria == ["x", "y"] and question.criteria == ["bad", "ok", "good"]

    def grade(state, questions, hyperparameters):
        return {name: ScoreAnswer(score=len(q.instructions) % 3) for name, q in questions.items()}

    invoker = CallableDMInvoker(grade)
    component = DMComponent(dm_invoker=invoker)
    response = run(component._invoke_dm(state={"query": "q"}, questions={"q0": question}, hyperparameters={"t": 0}))
    assert isinstance(response.answers.get("q0"), ScoreAnswer) and response.answers.get("missing") is None
    assert invoker.calls[0][2] == {"t": 0}
    with pytest.raises(TypeError):
        run(invoker.invoke(state={}, questions={"q": "not a question"}))
    with pytest.raises(ValueError, match="No DM provider"):
        build_dm_invoker("local")
    register_provider("dm", "scripted", lambda model_id, credentials, config: invoker)
    try:
        built = DMComponent.from_config(model_id="scripted/any")
        assert built.dm_invoker is invoker
    finally:
        register_provider("dm", "scripted", None)


class FakeResponseError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


@pytest.mark.parametrize(
    ("status", "expected"),
    [(429, ProviderRateLimitError), (500, ProviderInternalError), (418, InvokerRuntimeError), (None, InvokerRuntimeError)],
)
def test_jina_strategy_selects_error_classes(status, expected):
    raw = FakeResponseError(status, "body")
    error = JinaExtractionStrategy().parse(raw, "JinaReranker")
    assert type(error) is expected and isinstance(error, BaseInvokerError)
    assert error.class_name == "JinaReranker" and error.error is raw
    assert error.debug_info["status_code"] == status
    assert (HTTP_SERVER_ERROR_MIN, HTTP_SERVER_ERROR_MAX) == (500, 600)


def test_provider_errors_combine_with_runtime_error_classes():
    class LegacyServerError(RuntimeError):
        pass

    combined = type("JinaProviderInternalError", (ProviderInternalError, LegacyServerError), {})
    error = combined(message="m", class_name="C", debug_info={"a": 1}, error=None)
    assert isinstance(error, (BaseInvokerError, LegacyServerError, RuntimeError))
    assert str(error) == "m" and error.debug_info == {"a": 1}
    assert ProviderInternalError().message == ProviderInternalError.default_message


def test_invoker_input_checks():
    invoker = _answer_with("x")
    assert isinstance(invoker, BaseLMInvoker)
    with pytest.raises(TypeError):
        run(invoker.invoke([{"role": "user"}]))
    with pytest.raises(ValueError):
        run(invoker.invoke([]))
    with pytest.raises(TypeError):
        run(CallableLMInvoker(lambda m: 42).invoke("q"))
    with pytest.raises(TypeError):
        CallableLMInvoker(lambda m: "x", response_schema=3)
    assert LMOutput(text="a").texts == ["a"] and LMOutput().text == ""
    assert build_lm_invoker("local/echo").model_id == "local/echo"


def test_scripted_invoker_answers_in_order():
    async def computed(messages):
        return f"seen {messages[-1].text}"

    invoker = ScriptedLMInvoker(["```sql\nSELECT 1\n```", computed, ValueError("down"), None, LMOutput(texts=["x", "y"])])
    assert isinstance(invoker, BaseLMInvoker) and invoker.remaining == 5
    processor = LMRequestProcessor(lm_invoker=invoker, user_template="{query}")
    assert run(processor.process(query="a")) == "```sql\nSELECT 1\n```"
    assert run(processor.process(query="b")) == "seen b"
    with pytest.raises(ValueError, match="down"):
        run(processor.process(query="c"))
    assert run(invoker.invoke("d")).texts == []  # a model that produced nothing
    assert run(invoker.invoke("e")).texts == ["x", "y"]
    assert [calls[-1].text for calls in invoker.calls] == ["a", "b", "c", "d", "e"] and invoker.remaining == 0
    with pytest.raises(InvokerRuntimeError, match="no reply left after 5 calls"):
        run(invoker.invoke("f"))
    with pytest.raises(TypeError):
        ScriptedLMInvoker("one reply")
