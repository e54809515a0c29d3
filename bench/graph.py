"""Graph retrieval: Cypher tidying and LightRAG context parsing.

Run: .venv/bin/python bench/graph.py   (add --quick for a short run)

Every ratio is from one run, best of several repetitions.

- Cypher tidying of 10,000 statements of 200 to 2,000 characters, as a model
  writes them (fences, line breaks, lower-case keywords, map literals, quoted
  values and back-quoted names): the plain-Python statement of the same rules
  (tests/cypher_reference.py: literals set aside behind placeholders, the five
  substitutions of the host's regular expressions, literals put back) divided
  by the library (target: at least 5x). The five substitutions alone, which
  also rewrite the quoted text, are shown for scale.
- LightRAG context parsing of a 1 MB context, dictionary output (three
  sections cut, parsed and turned into chunks and models): the retriever
  against the same steps in plain Python calling json_repair directly (target:
  at most 1.2x), and against json_repair.loads on the three section texts
  alone. Two contexts: well-formed JSON in code fences, which json_repair hands
  to the standard parser, so that building the 2,200 validated records is most
  of the work; and the same context cut short, as a token budget cuts it, which
  json_repair must repair with its own parser.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from cypher_reference import clean_cypher_query as py_clean  # noqa: E402
from cypher_reference import clean_cypher_query_unguarded as py_clean_unguarded  # noqa: E402

from vexo_retrieval.retriever.graph_retriever.util import clean_cypher_query  # noqa: E402

LABELS = ["Person", "Movie", "Company", "City", "`Film Studio`", "Award"]
PROPS = ["name", "title", "released", "born", "`full name`", "count", "rating"]
WORDS = ["the", "return", "of", "king", "match", "point", "as", "good", "as", "it", "gets", "distinct", "memory"]


def statement(rng: random.Random, target: int) -> str:
    parts = ["```cypher\n"] if rng.random() < 0.6 else []
    while sum(map(len, parts)) < target:
        var = rng.choice("abmnpqx")
        label, prop = rng.choice(LABELS), rng.choice(PROPS)
        value = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 5)))
        parts.append(rng.choice([
            f'match ({var}:{label} {{ {prop} :  "{value}" }})\n',
            f"MATCH ({var}:{label})-[:ACTED_IN]->(m:Movie)\n  where {var}.{prop} = '{value}'\n",
            f"optional match ({var})-[r]-(other)\n   with {var}, count(r) as degree\n",
            f'return distinct {var}.{prop} as result, count({var}) as total\n',
            f"  WHERE {var}.rating > {rng.randrange(10)}   and {var}.`full name` <> \"{value}\"\n",
        ]))
    parts.append("order by total desc limit 10\n```" if parts[0].startswith("```") else "LIMIT 10")
    return "".join(parts)


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def bench_cypher(quick):
    rng = random.Random(105)
    statements = [statement(rng, rng.randrange(200, 2000)) for _ in range(2_000 if quick else 10_000)]
    assert [clean_cypher_query(s) for s in statements[:500]] == [py_clean(s) for s in statements[:500]]
    chars = sum(map(len, statements))
    repeat = 3 if quick else 5
    lib = best_time(lambda: [clean_cypher_query(s) for s in statements], repeat)
    py = best_time(lambda: [py_clean(s) for s in statements], repeat)
    bare = best_time(lambda: [py_clean_unguarded(s) for s in statements], repeat)
    print(f"Cypher tidying, {len(statements):,} statements, {chars / 1e6:.1f} M characters")
    print(f"  library                          {lib * 1e3:9.1f} ms  ({lib / chars * 1e9:.2f} ns/char)")
    print(f"  plain Python, same rules         {py * 1e3:9.1f} ms  ratio {py / lib:6.1f}x  (target >= 5x)")
    print(f"  five substitutions, no literals  {bare * 1e3:9.1f} ms  ratio {bare / lib:6.1f}x")


def lightrag_context(size: int, cut: bool = False) -> str:
    rng = random.Random(103)
    entities, relations, chunks = [], [], []
    text = lambda n: " ".join(rng.choice(WORDS) for _ in range(n))  # noqa: E731
    while len(json.dumps(entities)) + len(json.dumps(relations)) + len(json.dumps(chunks)) < size:
        i = len(chunks) + 1
        entities.append({"id": i, "entity": f"Entity {i}", "type": "concept", "description": text(30),
                         "created_at": "2025-01-01 10:00:00", "file_path": f"doc{i % 50}.txt"})
        relations.append({"id": i, "entity1": f"Entity {i}", "entity2": f"Entity {i + 1}", "description": text(20),
                          "created_at": "2025-01-01 10:00:00", "file_path": f"doc{i % 50}.txt"})
        chunks.append({"id": i, "content": text(150), "file_path": f"doc{i % 50}.txt"})
    sections = [("-----Entities(KG)-----", entities), ("-----Relationships(KG)-----", relations),
                ("-----Document Chunks(DC)-----", chunks)]
    bodies = [json.dumps(items, indent=2) for _, items in sections]
    if cut:  # each list cut short inside its last elements, bracket and fence lost
        return "\n\n".join(f"{h}\n\n```json\n{body[: len(body) * 97 // 100]}" for (h, _), body in zip(sections, bodies))
    return "\n\n".join(f"{h}\n\n```json\n{body}\n```" for (h, _), body in zip(sections, bodies))


def py_postprocess(context, json_repair, chunk_type, node_type, edge_type, result_type):
    """The dictionary output in plain Python: cut, parse, build the records."""

    def section(header, next_header):
        parts = context.split(header)
        if len(parts) < 2:
            return []
        text = parts[1]
        if next_header:
            text = text.split(next_header)[0]
        return json_repair.loads(text.strip())

    heads = ["-----Entities(KG)-----", "-----Relationships(KG)-----", "-----Document Chunks(DC)-----"]
    chunks = [chunk_type(id=str(e.get("id", "")), content=e.get("content", ""),
                         metadata={"file_path": e.get("file_path", ""), "source": "lightrag"})
              for e in section(heads[2], None)]
    nodes = [node_type(id=e.get("id", 0), entity=e.get("entity", ""), type=e.get("type", ""),
                       description=e.get("description", ""), created_at=e.get("created_at", ""),
                       file_path=e.get("file_path", "")) for e in section(heads[0], heads[1])]
    edges = [edge_type(id=e.get("id", 0), entity_source=e.get("entity1", ""), entity_target=e.get("entity2", ""),
                       description=e.get("description", ""), created_at=e.get("created_at", ""),
                       file_path=e.get("file_path", "")) for e in section(heads[1], heads[2])]
    return result_type(chunks=chunks, nodes=nodes, edges=edges).model_dump()


def bench_lightrag(quick):
    try:
        import json_repair
        from vexo_core.schema import Chunk
        from vexo_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
        from vexo_retrieval.retriever.graph_retriever import LightRAGRetriever
        from vexo_retrieval.retriever.graph_retriever.light_rag_retriever import (
            LightRAGEdge, LightRAGNode, LightRAGRetrievalResult)
        retriever = LightRAGRetriever(type("Store", (BaseLightRAGDataStore,), {"query": None})())
    except ImportError as exc:
        print(f"LightRAG context parsing: skipped ({exc})")
        return
    heads = ["-----Entities(KG)-----", "-----Relationships(KG)-----", "-----Document Chunks(DC)-----"]
    well_formed, cut = lightrag_context(1_000_000), lightrag_context(1_000_000, cut=True)
    repeat = 2 if quick else 5
    print("LightRAG context parsing, dictionary output (higher than 1: slower than the plain-Python steps)")
    print(f"{'context':>12} {'MB':>5} {'library':>10} {'plain':>10} {'ratio':>7} {'json_repair':>12} {'ratio':>7}")
    for name, context in (("well-formed", well_formed), ("cut short", cut)):
        bodies = [context.split(heads[0])[1].split(heads[1])[0].strip(),
                  context.split(heads[1])[1].split(heads[2])[0].strip(),
                  context.split(heads[2])[1].strip()]
        r = repeat if name == "well-formed" else max(1, repeat // 2)
        direct = best_time(lambda: [json_repair.loads(b) for b in bodies], r)
        lib = best_time(lambda: retriever._postprocess_result(context).model_dump(), r)
        plain = best_time(lambda: py_postprocess(context, json_repair, Chunk, LightRAGNode, LightRAGEdge,
                                                 LightRAGRetrievalResult), r)
        assert retriever._postprocess_result(context).model_dump() == py_postprocess(
            context, json_repair, Chunk, LightRAGNode, LightRAGEdge, LightRAGRetrievalResult)
        print(f"{name:>12} {len(context) / 1e6:5.2f} {lib * 1e3:8.1f}ms {plain * 1e3:8.1f}ms {lib / plain:6.2f}x "
              f"{direct * 1e3:10.1f}ms {lib / direct:6.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repetitions")
    args = parser.parse_args()
    bench_cypher(args.quick)
    bench_lightrag(args.quick)


if __name__ == "__main__":
    main()
