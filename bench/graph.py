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
- LightRAG context parsing of a 1 MB context: the retriever's dictionary
  output (three sections cut, parsed and turned into chunks and models)
  divided by json_repair.loads on the three section texts alone (target: at
  most 1.2x). The lenient parser is the cost; the retriever adds the cutting
  and the records.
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


def lightrag_context(size: int) -> str:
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
    return "\n\n".join(f"{h}\n\n```json\n{json.dumps(items, indent=2)}\n```" for h, items in sections)


def bench_lightrag(quick):
    try:
        import json_repair
        from vexo_retrieval.retriever.graph_retriever import LightRAGRetriever
        from vexo_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
    except ImportError as exc:
        print(f"LightRAG context parsing: skipped ({exc})")
        return

    class Store(BaseLightRAGDataStore):
        async def query(self, query, param=None, **kwargs):
            return context

    context = lightrag_context(1_000_000)
    try:
        retriever = LightRAGRetriever(Store())
    except ImportError as exc:
        print(f"LightRAG context parsing: skipped ({exc})")
        return
    heads = ["-----Entities(KG)-----", "-----Relationships(KG)-----", "-----Document Chunks(DC)-----"]
    bodies = [context.split(heads[0])[1].split(heads[1])[0].strip(),
              context.split(heads[1])[1].split(heads[2])[0].strip(),
              context.split(heads[2])[1].strip()]
    repeat = 2 if quick else 5
    direct = best_time(lambda: [json_repair.loads(b) for b in bodies], repeat)
    lib = best_time(lambda: asyncio.run(retriever.retrieve("q", return_type="dict")), repeat)
    chunks_direct = best_time(lambda: json_repair.loads(bodies[2]), repeat)
    chunks_lib = best_time(lambda: retriever._convert_to_chunks(context), repeat)
    print(f"LightRAG context parsing, {len(context) / 1e6:.2f} MB context")
    print(f"  json_repair on the three sections {direct * 1e3:9.1f} ms")
    print(f"  retriever, dictionary output      {lib * 1e3:9.1f} ms  ratio {lib / direct:5.2f}x  (target <= 1.2x)")
    print(f"  json_repair on the chunk section  {chunks_direct * 1e3:9.1f} ms")
    print(f"  retriever, chunks                 {chunks_lib * 1e3:9.1f} ms  ratio {chunks_lib / chunks_direct:5.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repetitions")
    args = parser.parse_args()
    bench_cypher(args.quick)
    bench_lightrag(args.quick)


if __name__ == "__main__":
    main()
