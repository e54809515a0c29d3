"""Every public constructor and method explains each of its parameters where users look.

help(), editors and the stubs read one text: the docstring, whose Google-style
`Args:` section names every parameter (`*args` and `**kwargs` as written). A
pydantic model's parameters are its fields, explained by their descriptions.
"""

from __future__ import annotations

import enum
import importlib
import inspect
import re

import pytest

import stubgen

ENTRY = re.compile(r"^    (\*{0,2}[A-Za-z_]\w*):")


def documented_parameters(doc: str) -> list[str] | None:
    """The names of the docstring's `Args:` section, in order; None without one."""
    lines = inspect.cleandoc(doc).splitlines()
    if "Args:" not in lines:
        return None
    names = []
    for line in lines[lines.index("Args:") + 1 :]:
        if line and not line.startswith(" "):
            break  # the next section
        found = ENTRY.match(line)
        if found:
            names.append(found.group(1))
    return names


def expected_parameters(fn) -> list[str]:
    names = []
    for i, p in enumerate(inspect.signature(fn).parameters.values()):
        if i == 0 and p.name in ("self", "cls"):
            continue
        names.append({p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name)
    return names


def function_faults(fn, where: str) -> list[str]:
    doc = inspect.getdoc(fn)
    if not doc:
        return [f"{where}: no docstring"]
    wanted = expected_parameters(fn)
    if not wanted:
        return []
    named = documented_parameters(doc)
    if named is None:
        return [f"{where}: no Args section for {wanted}"]
    faults = [f"{where}: {p} not explained" for p in wanted if p not in named]
    faults += [f"{where}: explains {p}, which it does not take" for p in named if p not in wanted]
    return faults


def own(cls, value) -> bool:
    fn = value.__func__ if isinstance(value, (classmethod, staticmethod)) else value
    fn = fn.fget if isinstance(fn, property) else fn
    qualname = getattr(fn, "__qualname__", "")
    return isinstance(qualname, str) and qualname.startswith(cls.__qualname__ + ".")


def class_faults(cls, where: str) -> list[str]:
    faults = [] if cls.__dict__.get("__doc__") else [f"{where}: no docstring"]
    if isinstance(cls, enum.EnumMeta):
        return faults
    fields = cls.__dict__.get("__pydantic_fields__") if hasattr(cls, "__pydantic_decorators__") else None
    hooks = set()
    if fields is not None:
        # The constructor is pydantic's: its parameters are the fields this class declares.
        for name in cls.__dict__.get("__annotations__", {}):
            if name in fields and not fields[name].description:
                faults.append(f"{where}: field {name} has no description")
        decorators = cls.__pydantic_decorators__
        for kind in ("validators", "field_validators", "root_validators", "field_serializers",
                     "model_serializers", "model_validators", "computed_fields"):
            hooks |= set(getattr(decorators, kind, {}))
    for name, value in list(cls.__dict__.items()):
        if (name.startswith("_") and name != "__init__") or name in hooks or not own(cls, value):
            continue
        if isinstance(value, property):
            if not inspect.getdoc(value.fget):
                faults.append(f"{where}.{name}: property without a docstring")
            continue
        fn = value.__func__ if isinstance(value, (classmethod, staticmethod)) else value
        if callable(fn) and not inspect.isclass(fn):
            faults += function_faults(fn, f"{where}.{name}")
    return faults


def public_modules() -> list[str]:
    return [name for name, _ in stubgen.public_modules() if not any(p.startswith("_") for p in name.split("."))]


def module_faults(name: str) -> list[str]:
    module = importlib.import_module(name)
    faults = []
    # A snapshot: what the checks run (a collection, say) may add to the namespace meanwhile.
    for attr, value in list(vars(module).items()):
        if attr.startswith("_") or getattr(value, "__module__", None) != name:
            continue
        if getattr(value, "__qualname__", None) != attr:
            continue  # bound here under another name, or not defined here
        where = f"{name}.{attr}"
        if inspect.isclass(value):
            faults += class_faults(value, where)
        elif callable(value):
            faults += function_faults(value, where)
    return faults


MODULES = public_modules()


@pytest.mark.parametrize("name", MODULES)
def test_every_parameter_is_explained(name):
    faults = module_faults(name)
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize(
    "doc, names",
    [
        ("Summary.", None),
        ("Summary.\n\nArgs:\n    query: The text.\n    top_k: How many;\n        more text.\n    **kwargs: Passed on.\n\n"
         "Returns:\n    x: not a parameter.", ["query", "top_k", "**kwargs"]),
        ("Args:\n    *items: Extra.\nRaises:\n    ValueError: bad.", ["*items"]),
    ],
)
def test_the_args_section_is_read_as_written(doc, names):
    assert documented_parameters(doc) == names


def test_a_stale_or_missing_entry_is_a_fault():
    def search(query, top_k=None, **kwargs):
        """Search.

        Args:
            query: The text.
            limit: Renamed since.
        """

    assert function_faults(search, "search") == [
        "search: top_k not explained",
        "search: **kwargs not explained",
        "search: explains limit, which it does not take",
    ]


def test_help_on_a_class_shows_its_constructor_parameters():
    import pydoc

    from vexo_retrieval.retriever.vector_retriever_v2 import VectorRetriever

    text = pydoc.render_doc(VectorRetriever, renderer=pydoc.plaintext)
    assert "data_store: The store searched" in text and "top_k: The most chunks to return" in text


# What help() shows for a component must be true of that component. A method a
# subclass inherits shows its base's text, so where the subclass catches what the
# base lets through, ignores a parameter or compares a threshold with scores of
# its own, its class docstring says so, and the base's text sends the reader
# there instead of stating its own policy as everyone's. Each row: the object
# help() is asked about, and what its text must say (case and line breaks aside).
POLICIES = [
    # The ensemble logs a failure and answers [], and its threshold meets fused scores.
    ("vexo_retrieval.retriever.ensemble_retriever_v2:EnsembleRetriever",
     ["is logged as an error and gives [] for that query", "fused scores", "about 0.016"]),
    ("vexo_retrieval.retriever.ensemble_retriever_v2:EnsembleRetriever.retrieve",
     ["may catch failures", "its class docstring says so"]),
    ("vexo_retrieval.retriever.hierarchical_retriever:HierarchicalRetriever",
     ["`top_k` and `threshold` are accepted and ignored", "final_top_k"]),
    ("vexo_retrieval.retriever.parent_document_retriever:ParentDocumentRetriever",
     ["returns parents", "`top_k` limits the child search only", "compared with the children's scores"]),
    ("vexo_retrieval.retriever.parent_document_retriever:ParentDocumentRetriever.retrieve",
     ["says so in its class docstring"]),
    ("vexo_retrieval.retriever.pii_aware_retriever:PIIAwareRetriever.retrieve",
     ["each chunk's own score", "before the threshold", "logged as a warning and comes back as the store gave it"]),
    ("vexo_retrieval.retriever.nimbrel_retriever:NimbrelWebRetriever.retrieve",
     ["a failed search is logged and gives an empty list", "accepted and ignored, a `threshold` included"]),
    ("vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever:LlamaIndexGraphRAGRetriever.retrieve",
     ["is logged as an error and gives an empty list", "event_emitter: accepted for the common signature and never used"]),
    ("vexo_retrieval.retriever.sql_retriever.basic_sql_retriever:BasicSQLRetriever.retrieve",
     ["event_emitter: accepted and never read"]),
    ("vexo_retrieval.retriever.basic_sql_retriever_v2:BasicSQLRetriever.retrieve",
     ["query_filter: accepted so that the signature matches the other retrievers, and ignored", "ignores any other"]),
    # Rerankers: who falls back, who blocks the loop, who needs no query.
    ("vexo_retrieval.reranker.reranker:BaseReranker.rerank", ["each reranker's class docstring says"]),
    ("vexo_retrieval.reranker.jina_reranker:JinaReranker", ["unless `fallback_to_original` is set"]),
    ("vexo_retrieval.reranker.tei_reranker:TEIReranker",
     ["raises RetrievalRuntimeError unless `fallback_to_original` is set"]),
    ("vexo_retrieval.reranker.cohere_bedrock_reranker:CohereBedrockReranker",
     ["with `fallback_to_original` (the default) a failed call logs a warning", "blocks the event loop"]),
    ("vexo_retrieval.reranker.flag_embedding_reranker:FlagEmbeddingReranker",
     ["blocks the event loop", "nothing is caught"]),
    ("vexo_retrieval.reranker.similarity_based_reranker:SimilarityBasedReranker", ["nothing is caught"]),
    ("vexo_retrieval.reranker.dm_reranker:DMReranker",
     ["the query is not required", "returns the input list itself, unranked"]),
    # Query transformers: the error policy and what it covers.
    ("vexo_retrieval.query_transformer.one_to_many_query_transformer:OneToManyQueryTransformer.transform",
     ["follows the instance's `on_error`"]),
    ("vexo_retrieval.query_transformer.one_to_many_query_transformer:OneToManyQueryTransformer",
     ["`transform(..., return_str=true)` raises retrievalnotimplementederror"]),
    ("vexo_retrieval.query_transformer.no_op_query_transformer:NoOpQueryTransformer",
     ["a dictionary as the list of its values"]),
    ("vexo_retrieval.query_transformer.text_to_sql_query_transformer:TextToSQLQueryTransformer.transform",
     ["`on_error` covers the sql-generating step only"]),
    # Extractors and chunk processors.
    ("vexo_retrieval.filter_extractor.rule_based_filter_extractor:RuleBasedFilterExtractor",
     ["accepts `history` and ignores it"]),
    ("vexo_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor:"
     "LMBasedRetrievalParameterExtractor",
     ["a failed request is logged as an error", "gives an empty dict instead of the RetrievalRuntimeError"]),
    ("vexo_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor:"
     "LMBasedRetrievalParameterExtractor.extract_parameters",
     ["says so in its class docstring"]),
    ("vexo_retrieval.chunk_processor.merging_chunk_processor:MergingChunkProcessor",
     ["retrieval scores do not survive"]),
    ("vexo_retrieval.chunk_processor.dedupe_chunk_processor:DedupeChunkProcessor",
     ["a new chunk with its id, content and score"]),
]


def help_text(target: str) -> str:
    module, _, path = target.partition(":")
    obj = importlib.import_module(module)
    for part in path.split("."):
        obj = getattr(obj, part)
    return " ".join((inspect.getdoc(obj) or "").split()).lower()


def short_name(target: str) -> str:
    """module:Class.method with only the module's last part, as the case's id."""
    module, _, path = target.partition(":")
    return f"{module.rpartition('.')[2]}:{path}"


@pytest.mark.parametrize("target, says", POLICIES, ids=[short_name(row[0]) for row in POLICIES])
def test_help_tells_each_components_own_policy(target, says):
    text = help_text(target)
    missing = [phrase for phrase in says if " ".join(phrase.split()).lower() not in text]
    assert not missing, f"help({short_name(target)}) does not say: {missing}"
