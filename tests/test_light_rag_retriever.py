"""The LightRAG retriever with lightrag's own QueryParam: over hand-written
contexts in each layout that lightrag has written (releases 1.3.7 to 1.5), over the
in-memory LightRAG back-end of the stand-in data-store library, and over a real
LightRAG instance run offline (graph_engines)."""

from __future__ import annotations

import asyncio
import json
import logging
import random

import json_repair
import pytest

pytest.importorskip("lightrag", reason="lightrag-hku is not installed (pip install lightrag-hku)")

from lightrag import QueryParam  # noqa: E402
from vexo_core.schema import Chunk  # noqa: E402
from vexo_datastore.graph_data_store import InMemoryLightRAG, LightRAGDataStore  # noqa: E402
from vexo_datastore.graph_data_store.in_memory import LightRAGChunk, LightRAGEntity, LightRAGRelation  # noqa: E402
from vexo_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore  # noqa: E402
from vexo_retrieval.exceptions import RetrievalValueError  # noqa: E402
from vexo_retrieval.retriever.graph_retriever import LightRAGRetriever  # noqa: E402
from vexo_retrieval.retriever.graph_retriever.constants import ReturnType  # noqa: E402
from vexo_retrieval.retriever.graph_retriever.light_rag_retriever import (  # noqa: E402
    LightRAGEdge,
    LightRAGNode,
    LightRAGRetrievalResult,
)

ENTITIES, RELATIONS, CHUNKS = "-----Entities(KG)-----", "-----Relationships(KG)-----", "-----Document Chunks(DC)-----"


class Recorder(BaseLightRAGDataStore):
    """Answers every query with a fixed result and keeps what it was asked."""

    def __init__(self, result="the answer"):
        self.result = result
        self.calls = []

    async def query(self, query, param=None, **kwargs):
        self.calls.append((query, param, kwargs))
        return self.result


def section(header, items):
    return f"{header}\n\n```json\n{json.dumps(items)}\n```\n"


CONTEXT = (
    section(ENTITIES, [{"id": 1, "entity": "Alice", "type": "person", "description": "An engineer",
                        "created_at": "2024-01-01", "file_path": "a.txt", "rank": 3}, {"entity": "Acme"}])
    + section(RELATIONS, [{"id": 5, "entity1": "Alice", "entity2": "Acme", "description": "works at"}])
    + section(CHUNKS, [{"id": 7, "content": "Alice works at Acme.", "file_path": "a.txt"},
                       {"content": "No id here."}, {"id": None, "content": "Null id."}])
)


def run(coro):
    return asyncio.run(coro)


def test_default_asks_for_the_context_and_returns_document_chunks():
    store = Recorder(CONTEXT)
    chunks = run(LightRAGRetriever(store).retrieve("who is alice"))
    query, param, kwargs = store.calls[0]
    assert query == "who is alice" and kwargs == {}
    assert type(param) is QueryParam and param.only_need_context is True and param.mode == QueryParam().mode
    assert [type(c) for c in chunks] == [Chunk] * 3
    assert [(c.id, c.content, c.score) for c in chunks] == [("7", "Alice works at Acme.", None), ("", "No id here.", None),
                                                            ("None", "Null id.", None)]
    assert chunks[0].metadata == {"file_path": "a.txt", "source": "lightrag"}
    assert list(chunks[1].metadata.items()) == [("file_path", ""), ("source", "lightrag")]


def test_parameters_become_query_param_keywords_and_the_callers_dict_is_kept():
    store = Recorder()
    params = {"only_need_context": False, "mode": "local", "top_k": 3}
    assert run(LightRAGRetriever(store).retrieve("q", retrieval_params=params, return_type="chunks")) == "the answer"
    param = store.calls[0][1]
    assert (param.only_need_context, param.mode, param.top_k) == (False, "local", 3)
    assert params == {"only_need_context": False, "mode": "local", "top_k": 3}


@pytest.mark.parametrize(
    "argument, in_params, sent, raw",
    [
        (True, {"only_need_context": False}, True, False),
        (None, {"only_need_context": None}, None, True),
        (None, {}, True, False),
        (0, {}, 0, True),
    ],
)
def test_only_need_context_argument_wins_and_falsy_returns_the_answer(argument, in_params, sent, raw):
    store = Recorder(CONTEXT)
    out = run(LightRAGRetriever(store).retrieve("q", retrieval_params=in_params, only_need_context=argument))
    assert store.calls[0][1].only_need_context is sent or store.calls[0][1].only_need_context == sent
    assert (out == CONTEXT) is raw


@pytest.mark.parametrize("filters", [None, {}, []])
def test_empty_filters_are_dropped(filters):
    store = Recorder(CONTEXT)
    params = {"filters": filters}
    run(LightRAGRetriever(store).retrieve("q", retrieval_params=params))
    assert params == {"filters": filters}


@pytest.mark.parametrize("filters", [{"file_path": "a.txt"}, ["a.txt"], "x"])
def test_filters_that_lightrag_cannot_apply_are_refused_before_the_store(filters):
    store = Recorder(CONTEXT)
    with pytest.raises(RetrievalValueError, match='cannot apply "filters"'):
        run(LightRAGRetriever(store).retrieve("q", retrieval_params={"filters": filters, "only_need_context": False}))
    assert store.calls == []


def test_dict_output_holds_chunks_nodes_and_edges():
    out = run(LightRAGRetriever(Recorder(CONTEXT)).retrieve("q", return_type=ReturnType.DICT))
    assert list(out) == ["chunks", "nodes", "edges"]
    assert out["nodes"] == [
        {"id": 1, "entity": "Alice", "type": "person", "description": "An engineer", "created_at": "2024-01-01",
         "file_path": "a.txt"},
        {"id": 0, "entity": "Acme", "type": "", "description": "", "created_at": "", "file_path": ""},
    ]
    assert out["edges"] == [{"id": 5, "entity_source": "Alice", "entity_target": "Acme", "description": "works at",
                             "created_at": "", "file_path": ""}]
    assert out["chunks"][0] == Chunk(id="7", content="Alice works at Acme.",
                                     metadata={"file_path": "a.txt", "source": "lightrag"}).model_dump()


def test_strings_keep_the_chunk_order_and_other_return_types_give_the_raw_result():
    r = LightRAGRetriever(Recorder(CONTEXT))
    assert run(r.retrieve("q", return_type="strings")) == ["Alice works at Acme.", "No id here.", "Null id."]
    assert run(r.retrieve("q", return_type=ReturnType.STRING)) == CONTEXT
    assert run(r.retrieve("q", return_type="anything")) == CONTEXT


def test_section_bounds():
    r = LightRAGRetriever(Recorder())
    twice = f'{CHUNKS}\n[{{"id": 1, "content": "first"}}]\n{CHUNKS}\n[{{"id": 2, "content": "second"}}]'
    assert [c.content for c in r._convert_to_chunks(twice)] == ["first"]
    # Chunks first: its text runs over the other sections to the end.
    chunks_first = f'{CHUNKS}\n[{{"id": 1, "content": "c"}}]\n{ENTITIES}\n[{{"id": 2, "entity": "e"}}]'
    assert [n.entity for n in r._convert_to_nodes(chunks_first)] == ["e"]
    # ...which the lenient parser reads as two lists: no element is a mapping.
    assert r._convert_to_chunks(chunks_first) == []
    assert r._convert_to_edges(chunks_first) == []


def _plain_section(context, header, cut_before, build):
    """One section's records by the rules alone: split on the header, cut, strip, parse, build."""
    pieces = context.split(header)
    if len(pieces) < 2:
        return []
    text = pieces[1] if cut_before is None else pieces[1].split(cut_before)[0]
    try:
        return [build(element) for element in json_repair.loads(text.strip())]
    except Exception:
        return []


def _plain_chunk(e):
    metadata = {"file_path": e.get("file_path", ""), "source": "lightrag"}
    return Chunk(id=str(e.get("id", "")), content=e.get("content", ""), metadata=metadata)


def _plain_node(e):
    fields = ("description", "created_at", "file_path")
    return LightRAGNode(id=e.get("id", 0), entity=e.get("entity", ""), type=e.get("type", ""), **{f: e.get(f, "") for f in fields})


def _plain_edge(e):
    fields = ("description", "created_at", "file_path")
    return LightRAGEdge(
        id=e.get("id", 0), entity_source=e.get("entity1", ""), entity_target=e.get("entity2", ""), **{f: e.get(f, "") for f in fields}
    )


@pytest.mark.parametrize("seed", range(3))
def test_sections_agree_with_the_plain_rules(seed):
    """Sections in any order, missing or repeated, fenced or not, one line or indented, white space of every
    kind around them, and texts of every width, the headers themselves included."""
    rng = random.Random(seed)
    texts = ["a", "\u00e9", "\u65e5\u672c", "\U0001f600", "e\u0301", "", "x\ny", ENTITIES, CHUNKS, "\u2028"]
    blanks = [" ", "\n", "\t", "\u3000", "\xa0", "\u2028", "\x1c", "\x85", "\r\n"]
    keys = {
        CHUNKS: ["id", "content", "file_path"],
        ENTITIES: ["id", "entity", "type", "description", "created_at", "file_path"],
        RELATIONS: ["id", "entity1", "entity2", "description", "created_at", "file_path"],
    }

    def element(header):
        found = {}
        for key in keys[header]:
            if rng.random() < 0.7:
                ids = ["c1", 5, None] if header == CHUNKS else [0, 1, -3, "8", 2**40]
                found[key] = rng.choice(ids) if key == "id" else "".join(rng.choices(texts, k=rng.randint(0, 3)))
        return found

    def section(header):
        body = json.dumps([element(header) for _ in range(rng.randint(0, 3))], ensure_ascii=rng.random() < 0.5,
                          indent=rng.choice([None, 2]))
        if rng.random() < 0.5:
            body = f"```json\n{body}\n```"
        pad = lambda: "".join(rng.choices(blanks, k=rng.randint(0, 3)))  # noqa: E731
        return rng.choice(["", "preamble ", "\n"]) + header + pad() + body + pad()

    r = LightRAGRetriever(Recorder())
    for _ in range(150):
        headers = rng.sample([ENTITIES, RELATIONS, CHUNKS], rng.randint(0, 3))
        if headers and rng.random() < 0.2:
            headers.append(rng.choice(headers))
        context = "".join(section(h) for h in headers)
        for convert, header, cut_before, build in [
            (r._convert_to_chunks, CHUNKS, None, _plain_chunk),
            (r._convert_to_nodes, ENTITIES, RELATIONS, _plain_node),
            (r._convert_to_edges, RELATIONS, CHUNKS, _plain_edge),
        ]:
            expected = _plain_section(context, header, cut_before, build)
            assert [x.model_dump() for x in convert(context)] == [x.model_dump() for x in expected], context


def test_a_bad_section_is_emptied_alone_with_one_warning(caplog):
    bad_nodes = CONTEXT.replace('"id": 1, "entity": "Alice"', '"id": "not a number", "entity": "Alice"')
    with caplog.at_level(logging.WARNING):
        out = run(LightRAGRetriever(Recorder(bad_nodes)).retrieve("q", return_type="dict"))
    assert out["nodes"] == [] and len(out["edges"]) == 1 and len(out["chunks"]) == 3
    (record,) = caplog.records
    assert record.name == "LightRAGRetriever" and record.getMessage().startswith("Error parsing nodes: ")
    assert record.getMessage().endswith(". Return empty list.")


@pytest.mark.parametrize("context", [{"not": "text"}, b"bytes", 42])
def test_a_result_that_is_not_text_gives_empty_results_and_warnings(caplog, context):
    with caplog.at_level(logging.WARNING):
        assert run(LightRAGRetriever(Recorder(context)).retrieve("q")) == []
        out = run(LightRAGRetriever(Recorder(context)).retrieve("q", return_type="dict"))
    assert out == {"chunks": [], "nodes": [], "edges": []}
    assert [r.getMessage().split(":")[0] for r in caplog.records] == [
        "Error parsing chunks", "Error parsing chunks", "Error parsing nodes", "Error parsing edges"]


@pytest.mark.parametrize(
    "context",
    ["no headers at all", f"{CHUNKS}", f"{CHUNKS}\n{{not json", f"{CHUNKS}\n```json\n[1, 2\n```", f"{CHUNKS}\n\"text\""],
)
def test_malformed_sections_never_fail_the_call(caplog, context):
    r = LightRAGRetriever(Recorder(context))
    with caplog.at_level(logging.WARNING):
        chunks = run(r.retrieve("q"))
        out = run(r.retrieve("q", return_type="dict"))
    assert isinstance(chunks, list) and all(type(c) is Chunk for c in chunks)
    assert out["nodes"] == [] and out["edges"] == []


def test_errors_of_query_param_and_the_store_propagate():
    with pytest.raises(TypeError):
        run(LightRAGRetriever(Recorder()).retrieve("q", retrieval_params={"no_such_option": 1}))

    class Failing(Recorder):
        async def query(self, query, param=None, **kwargs):
            raise ConnectionError("down")

    with pytest.raises(ConnectionError):
        run(LightRAGRetriever(Failing()).retrieve("q"))
    with pytest.raises(TypeError):
        run(LightRAGRetriever(Recorder()).retrieve("q", top_k=3))


def test_over_the_in_memory_lightrag_store():
    rag = InMemoryLightRAG(
        entities=[LightRAGEntity("Alice", "person", "An engineer at Acme"), LightRAGEntity("Paris", "city")],
        relations=[LightRAGRelation("Alice", "Acme", "Alice works at Acme")],
        chunks=[LightRAGChunk("Alice works at Acme since 2020.", "hr.txt"), LightRAGChunk("Paris is in France.")],
    )
    r = LightRAGRetriever(LightRAGDataStore(rag))
    out = run(r.retrieve("alice acme", retrieval_params={"top_k": 5}, return_type="dict"))
    assert [n["entity"] for n in out["nodes"]] == ["Alice"]
    assert [(e["entity_source"], e["entity_target"]) for e in out["edges"]] == [("Alice", "Acme")]
    assert [(c["id"], c["content"]) for c in out["chunks"]] == [("1", "Alice works at Acme since 2020.")]
    assert run(r.retrieve("alice acme", only_need_context=False)) == "Alice works at Acme since 2020."
    assert type(rag.calls[0].kwargs["param"]) is QueryParam


def test_surface():
    import inspect

    r = LightRAGRetriever(Recorder())
    assert vars(r).keys() == {"data_store", "_logger"} and r._logger.name == "LightRAGRetriever"

    class Mine(LightRAGRetriever):
        pass

    assert Mine(Recorder())._logger.name == "Mine"
    assert str(inspect.signature(LightRAGRetriever.retrieve)).startswith(
        "(self, query: str, retrieval_params: dict[str, typing.Any] | None = None, event_emitter: "
        "vexo_core.event.EventEmitter | None = None, return_type: "
        "vexo_retrieval.retriever.graph_retriever.constants.ReturnType = <ReturnType.CHUNKS: 'chunks'>, "
        "only_need_context: bool | None = None)")
    assert list(LightRAGNode.model_fields) == ["id", "entity", "type", "description", "created_at", "file_path"]
    assert list(LightRAGEdge.model_fields) == ["id", "entity_source", "entity_target", "description", "created_at", "file_path"]
    assert LightRAGNode(id=1, entity=None).entity is None
    with pytest.raises(Exception):
        LightRAGNode()
    with pytest.raises(Exception):
        LightRAGRetrievalResult(chunks=[], nodes=[])


# --- the layouts of later lightrag releases -----------------------------------

ENTITY_ROWS = [
    {"entity": "Alice", "type": "person", "description": "An engineer", "created_at": "2024-01-01", "file_path": "hr.txt"},
    {"entity": "Acme", "type": "organization", "description": "A company", "created_at": "2024-01-02",
     "file_path": "about.txt"},
]
RELATION_ROWS = [{"entity1": "Alice", "entity2": "Acme", "description": "works at", "created_at": "2024-01-03",
                  "file_path": "hr.txt"}]
CHUNK_ROWS = [("Alice works at Acme.", "hr.txt"), ("Acme builds rockets.", "about.txt"), ("Alice joined in 2020.", "hr.txt")]
REFERENCE_IDS = {"hr.txt": "1", "about.txt": "2"}


def fenced(lines):
    return "```json\n" + "\n".join(lines) + "\n```"


def numbered_layout(one_array):
    """What lightrag wrote up to 1.4.8: the stated headers, elements numbered
    from 1 with their file paths; one JSON array per section (1.3), or one
    object per line (1.4.0 to 1.4.8)."""
    sections = (
        [{"id": i, **row} for i, row in enumerate(ENTITY_ROWS, 1)],
        [{"id": i, **row} for i, row in enumerate(RELATION_ROWS, 1)],
        [{"id": i, "content": c, "file_path": f} for i, (c, f) in enumerate(CHUNK_ROWS, 1)],
    )
    return "\n\n".join(
        f"{header}\n\n" + fenced([json.dumps(items)] if one_array else [json.dumps(item) for item in items])
        for header, items in zip((ENTITIES, RELATIONS, CHUNKS), sections)
    )


def referenced_layout(headers, reference_list):
    """What lightrag writes from 1.4.9 on: header lines of its own, one object
    per line, no ids, and chunks that name their file by a reference id."""
    chunk_rows = [{"reference_id": REFERENCE_IDS[f], "content": c} for c, f in CHUNK_ROWS]
    chunk_rows[2]["content_headings"] = "Staff → Alice"
    bodies = [fenced(json.dumps(r) for r in rows) for rows in (ENTITY_ROWS, RELATION_ROWS, chunk_rows)]
    references = "\n".join(f"[{i}] {f}" for f, i in REFERENCE_IDS.items())
    return "\n" + "".join(f"{h}\n\n{b}\n\n" for h, b in zip(headers, bodies)) + reference_list(references) + "\n\n"


LAYOUTS = {
    "one array per section": numbered_layout(one_array=True),
    "one object per line under the stated headers": numbered_layout(one_array=False),
    "lightrag 1.4.9": referenced_layout(
        ("Entities Data From Knowledge Graph(KG):", "Relationships Data From Knowledge Graph(KG):",
         "Original Texts From Document Chunks(DC):"),
        lambda refs: f"Document Chunks (DC) Reference Document List: (Each entry begins with [reference_id])\n\n{refs}"),
    "lightrag 1.4.10 and later": referenced_layout(
        ("Knowledge Graph Data (Entity):", "Knowledge Graph Data (Relationship):",
         "Document Chunks (Each entry has a reference_id refer to the `Reference Document List`; the optional "
         "`content_headings` field gives the chunk's heading path within its source document, e.g. "
         "`Section 1 → Subsection 1.2`):"),
        lambda refs: "Reference Document List (Each entry starts with a [reference_id] that corresponds to entries "
                     f"in the Document Chunks):\n\n```\n{refs}\n```"),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_layout_gives_the_same_records(caplog, layout):
    r = LightRAGRetriever(Recorder(LAYOUTS[layout]))
    with caplog.at_level(logging.WARNING):
        out = run(r.retrieve("q", return_type="dict"))
        strings = run(r.retrieve("q", return_type="strings"))
    assert caplog.records == []
    assert out["nodes"] == [{"id": i, **row} for i, row in enumerate(ENTITY_ROWS, 1)]
    assert out["edges"] == [{"id": 1, "entity_source": "Alice", "entity_target": "Acme", "description": "works at",
                             "created_at": "2024-01-03", "file_path": "hr.txt"}]
    assert out["chunks"] == [
        Chunk(id=str(i), content=c, metadata={"file_path": f, "source": "lightrag"}).model_dump()
        for i, (c, f) in enumerate(CHUNK_ROWS, 1)
    ]
    assert strings == [c for c, _ in CHUNK_ROWS]


def chunks_only_layout(header, one_array):
    """What lightrag 1.3.7 to 1.4.8 write for a context of document chunks
    alone (the naive mode): a header line of its own, elements numbered from 1
    with their file paths; one JSON array (to 1.4.7), or one object per line."""
    items = [{"id": i, "content": c, "file_path": f} for i, (c, f) in enumerate(CHUNK_ROWS, 1)]
    lines = [json.dumps(items)] if one_array else [json.dumps(item) for item in items]
    return f"\n{header}\n\n{fenced(lines)}\n\n"


def referenced_chunks_only_layout(chunks_header, reference_list):
    """What lightrag writes for chunks alone from 1.4.9 on: the chunks, by
    reference id, and the reference list."""
    context = LAYOUTS[reference_list]
    return "\n" + context[context.index(chunks_header):]


CHUNKS_ONLY_LAYOUTS = {
    "lightrag 1.3.7 to 1.4.6": chunks_only_layout("---Document Chunks---", one_array=True),
    "lightrag 1.4.7": chunks_only_layout("---Document Chunks(DC)---", one_array=True),
    "lightrag 1.4.8": chunks_only_layout("---Document Chunks(DC)---", one_array=False),
    "lightrag 1.4.9": referenced_chunks_only_layout("Original Texts From Document Chunks(DC):", "lightrag 1.4.9"),
    "lightrag 1.4.10 and later": referenced_chunks_only_layout("Document Chunks (Each entry", "lightrag 1.4.10 and later"),
}


@pytest.mark.parametrize("layout", CHUNKS_ONLY_LAYOUTS)
def test_every_chunks_only_layout_gives_the_same_chunks(caplog, layout):
    r = LightRAGRetriever(Recorder(CHUNKS_ONLY_LAYOUTS[layout]))
    with caplog.at_level(logging.WARNING):
        out = run(r.retrieve("q", retrieval_params={"mode": "naive"}, return_type="dict"))
        chunks = run(r.retrieve("q", retrieval_params={"mode": "naive"}))
        strings = run(r.retrieve("q", retrieval_params={"mode": "naive"}, return_type="strings"))
    assert caplog.records == []
    expected = [Chunk(id=str(i), content=c, metadata={"file_path": f, "source": "lightrag"})
                for i, (c, f) in enumerate(CHUNK_ROWS, 1)]
    assert out == {"chunks": [c.model_dump() for c in expected], "nodes": [], "edges": []}
    assert chunks == expected and strings == [c for c, _ in CHUNK_ROWS]


NODE = {"id": 1, "entity": "Alice", "type": "person", "description": "", "created_at": "", "file_path": ""}
EDGE = {"id": 1, "entity_source": "Alice", "entity_target": "Acme", "description": "", "created_at": "",
        "file_path": ""}
CHUNK = Chunk(id="1", content="Alice works at Acme.", metadata={"file_path": "hr.txt", "source": "lightrag"})
BODIES = {"nodes": '{"id": 1, "entity": "Alice", "type": "person"}',
          "edges": '{"id": 1, "entity1": "Alice", "entity2": "Acme"}',
          "chunks": '{"id": 1, "content": "Alice works at Acme.", "file_path": "hr.txt"}'}


@pytest.mark.parametrize(
    "header, section",
    [
        # Every header line lightrag has written for the three sections, and
        # the same shapes with other spacing, case or tags.
        ("-----Entities(KG)-----", "nodes"),
        ("-----Relationships(KG)-----", "edges"),
        ("-----Document Chunks(DC)-----", "chunks"),
        ("---Document Chunks---", "chunks"),
        ("---Document Chunks(DC)---", "chunks"),
        ("Entities Data From Knowledge Graph(KG):", "nodes"),
        ("Relationships Data From Knowledge Graph(KG):", "edges"),
        ("Original Texts From Document Chunks(DC):", "chunks"),
        ("Knowledge Graph Data (Entity):", "nodes"),
        ("Knowledge Graph Data (Relationship):", "edges"),
        ("Document Chunks (Each entry has a reference_id refer to the `Reference Document List`):", "chunks"),
        ("--- Entities (KG) ---", "nodes"),
        ("---relationships---", "edges"),
        ("   ----DOCUMENT CHUNKS (DC)----\t", "chunks"),
        ("Knowledge Graph Data (Entities):", "nodes"),
        ("Document Chunks: (each entry has a reference_id)", "chunks"),
    ],
)
def test_header_lines_are_known_by_their_shape_and_named_by_their_words(caplog, header, section):
    context = f"{header}\n\n```json\n{BODIES[section]}\n```\n"
    with caplog.at_level(logging.WARNING):
        out = run(LightRAGRetriever(Recorder(context)).retrieve("q", return_type="dict"))
    assert caplog.records == []
    assert out == {"chunks": [CHUNK.model_dump()] if section == "chunks" else [],
                   "nodes": [NODE] if section == "nodes" else [], "edges": [EDGE] if section == "edges" else []}


@pytest.mark.parametrize(
    "line",
    ["---------", "--- ---", "--Document Chunks--", "---Document Chunks", "Document Chunks", "Document Chunks: [1]",
     "File path: Document Chunks:", "[1] Document Chunks:", "- Document Chunks:", "Document Chunks (DC:",
     "Document Chunks: (a note) and more"],
)
def test_lines_of_other_shapes_head_no_section(caplog, line):
    context = f"{line}\n\n```json\n{BODIES['chunks']}\n```\n"
    with caplog.at_level(logging.WARNING):
        assert run(LightRAGRetriever(Recorder(context)).retrieve("q")) == []
    assert [r.getMessage() for r in caplog.records] == [
        "Skipped the LightRAG context: it holds none of the known sections (entities, relationships, document chunks)."
    ]


def test_a_header_line_of_no_section_ends_the_one_before():
    context = (f"---Document Chunks---\n\n```json\n[{BODIES['chunks']}]\n```\n\n"
               '-----Vector Context-----\n\n```json\n[{"id": 2, "content": "not a chunk"}]\n```\n')
    assert run(LightRAGRetriever(Recorder(context)).retrieve("q")) == [CHUNK]


def test_referenced_layout_with_empty_graph_sections_and_an_unknown_reference(caplog):
    context = LAYOUTS["lightrag 1.4.10 and later"]
    for rows in (ENTITY_ROWS, RELATION_ROWS):
        context = context.replace(fenced(json.dumps(r) for r in rows), fenced([]))
    context = context.replace('"reference_id": "2"', '"reference_id": "9"')
    with caplog.at_level(logging.WARNING):
        out = run(LightRAGRetriever(Recorder(context)).retrieve("q", return_type="dict"))
    assert caplog.records == [] and out["nodes"] == [] and out["edges"] == []
    assert [(c["id"], c["metadata"]["file_path"]) for c in out["chunks"]] == [("1", "hr.txt"), ("2", ""), ("3", "hr.txt")]


@pytest.mark.parametrize(
    "context, warned",
    [
        ("The knowledge graph holds nothing on that question.", True),
        ('```json\n{"id": 1, "content": "a chunk without its section"}\n```', True),
        ("", False),
        (" \n\t", False),
        (CONTEXT, False),
        (LAYOUTS["lightrag 1.4.10 and later"], False),
    ],
)
def test_a_context_without_known_sections_is_reported_once_per_call(caplog, context, warned):
    r = LightRAGRetriever(Recorder(context))
    for return_type, empty in (("chunks", []), ("strings", []), ("dict", {"chunks": [], "nodes": [], "edges": []})):
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            out = run(r.retrieve("q", return_type=return_type))
        messages = [rec.getMessage() for rec in caplog.records]
        if warned:
            assert out == empty
            assert messages == ["Skipped the LightRAG context: it holds none of the known sections (entities, "
                                "relationships, document chunks)."]
        else:
            assert messages == []
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        assert run(r.retrieve("q", return_type="string")) == context
    assert caplog.records == []


def test_lightrags_own_nothing_found_answer_is_no_malformed_context(caplog):
    from lightrag.prompt import PROMPTS

    with caplog.at_level(logging.WARNING):
        assert run(LightRAGRetriever(Recorder(PROMPTS["fail_response"])).retrieve("q")) == []
    assert caplog.records == []


@pytest.mark.parametrize("prompts", [{}, None], ids=["without a nothing-found answer", "not a mapping"])
def test_a_lightrag_without_its_nothing_found_answer_still_reports_an_unreadable_context(monkeypatch, caplog, prompts):
    import lightrag.prompt

    monkeypatch.setattr(lightrag.prompt, "PROMPTS", prompts)
    with caplog.at_level(logging.WARNING):
        assert run(LightRAGRetriever(Recorder("No sections here.")).retrieve("q")) == []
    assert [rec.getMessage() for rec in caplog.records] == [
        "Skipped the LightRAG context: it holds none of the known sections (entities, relationships, document chunks)."
    ]


# --- a real LightRAG instance ---------------------------------------------------


@pytest.fixture(scope="module")
def light_rag(tmp_path_factory):
    from graph_engines import light_rag as build

    # One loop for the instance's life: its storages and workers belong to it.
    with asyncio.Runner() as runner:
        rag = runner.run(build(tmp_path_factory.mktemp("lightrag")))
        yield runner, LightRAGRetriever(LightRAGDataStore(rag))
        runner.run(rag.finalize_storages())


def own_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "LightRAGRetriever"]


def test_real_lightrag_context_gives_chunks_entities_and_relationships(caplog, light_rag):
    from graph_engines import LIGHT_RAG_GRAPH

    runner, retriever = light_rag
    with caplog.at_level(logging.WARNING):
        out = runner.run(retriever.retrieve("Where does Alice work?", return_type="dict"))
        strings = runner.run(retriever.retrieve("Where does Alice work?", return_type="strings"))
    assert own_warnings(caplog) == []
    files = {c["content"]: c["file_path"] for c in LIGHT_RAG_GRAPH["chunks"]}
    assert {c["content"]: c["metadata"] for c in out["chunks"]} == {
        content: {"file_path": path, "source": "lightrag"} for content, path in files.items()}
    assert sorted(c["id"] for c in out["chunks"]) == ["1", "2"]
    assert strings == [c["content"] for c in out["chunks"]]
    assert sorted((n["entity"], n["type"], n["description"]) for n in out["nodes"]) == [
        ("Acme", "organization", "A rocket company"), ("Alice", "person", "An engineer at Acme")]
    assert sorted(n["id"] for n in out["nodes"]) == [1, 2]
    (edge,) = out["edges"]
    assert {edge["entity_source"], edge["entity_target"]} == {"Alice", "Acme"}
    assert (edge["id"], edge["description"]) == (1, "Alice works at Acme")


def test_real_lightrag_document_chunks_alone_and_nothing_found(caplog, light_rag):
    runner, retriever = light_rag
    with caplog.at_level(logging.WARNING):
        naive = runner.run(
            retriever.retrieve("Acme builds rockets", retrieval_params={"mode": "naive"}, return_type="dict"))
        nothing = runner.run(retriever.retrieve("qqqq zzzz", retrieval_params={"mode": "naive"}))
    assert own_warnings(caplog) == []
    assert naive["nodes"] == [] and naive["edges"] == []
    assert naive["chunks"][0]["content"] == "Acme builds rockets in Paris."
    assert naive["chunks"][0]["metadata"] == {"file_path": "about.txt", "source": "lightrag"}
    assert nothing == []


def test_real_lightrag_answer_comes_back_unchanged(light_rag):
    from graph_engines import LIGHT_RAG_ANSWER

    runner, retriever = light_rag
    answer = runner.run(retriever.retrieve("Where does Alice work?", only_need_context=False))
    assert answer == LIGHT_RAG_ANSWER


# Names that read like the headers of either context layout, quotes, a line
# break and more: they stand inside the sections' JSON, and none may be taken
# for a section.
HOSTILE_NAMES = [ENTITIES, CHUNKS, RELATIONS, "---Document Chunks---", "Document Chunks (1):",
                 "Knowledge Graph Data (Entity):",
                 "Al'ice \"Bo\" `C`", "Back\\slash", "New\nLine", "Ünïcødé 😀"]


def test_real_lightrag_context_with_names_that_read_like_headers(tmp_path):
    from graph_engines import LIGHT_RAG_GRAPH
    from graph_engines import light_rag as build

    graph = {
        "chunks": [{"content": f"{name} works at Acme.", "source_id": f"doc-{i}", "file_path": f"f{i}.txt"}
                   for i, name in enumerate(HOSTILE_NAMES)],
        "entities": [{"entity_name": name, "entity_type": "person", "description": "" if i % 2 else f"About {name}",
                      "source_id": f"doc-{i}", "file_path": f"f{i}.txt"} for i, name in enumerate(HOSTILE_NAMES)],
        "relationships": [{"src_id": name, "tgt_id": "Acme", "description": f"{name} works at Acme",
                           "keywords": "employment", "weight": 1.0, "source_id": f"doc-{i}", "file_path": f"f{i}.txt"}
                          for i, name in enumerate(HOSTILE_NAMES)],
    }

    async def scenario():
        rag = await build(tmp_path)
        try:
            await rag.ainsert_custom_kg(graph)
            retriever = LightRAGRetriever(LightRAGDataStore(rag))
            params = {"mode": "hybrid", "top_k": 50, "chunk_top_k": 50}
            context = await retriever.retrieve("Who works at Acme?", retrieval_params=params, return_type="string")
            return context, await retriever.retrieve("Who works at Acme?", retrieval_params=params, return_type="dict")
        finally:
            await rag.finalize_storages()

    context, out = asyncio.run(scenario())
    assert all(name in context or json.dumps(name, ensure_ascii=False)[1:-1] in context for name in HOSTILE_NAMES)
    contents = {c["content"] for c in graph["chunks"]} | {c["content"] for c in LIGHT_RAG_GRAPH["chunks"]}
    assert out["chunks"] and {c["content"] for c in out["chunks"]} <= contents
    assert len(out["chunks"]) == len({c["content"] for c in out["chunks"]})
    nodes = {n["entity"]: n for n in out["nodes"]}
    assert set(HOSTILE_NAMES) <= set(nodes) <= set(HOSTILE_NAMES) | {"Alice", "Acme"}
    assert all(nodes[name]["description"] == ("" if i % 2 else f"About {name}") for i, name in enumerate(HOSTILE_NAMES))
    edges = {(e["entity_source"], e["entity_target"]) for e in out["edges"]}
    assert all((name, "Acme") in edges or ("Acme", name) in edges for name in HOSTILE_NAMES)
