"""In-process graph back-ends for local runs and tests: a Graphiti-like client
and a LightRAG-like instance over facts, episodes, entities and chunks held in
memory. They need neither a graph database nor a model.

Relevance is the share of the query's distinct words that occur in a record's
text (0 to 1); only records sharing at least one word are found, best first,
ties in insertion order.
"""

from __future__ import annotations

import asyncio
import json
import re
from dataclasses import dataclass, field
from datetime import datetime
from types import SimpleNamespace
from typing import Any

__all__ = [
    "GraphCall",
    "InMemoryGraphitiClient",
    "InMemoryLightRAG",
    "LightRAGChunk",
    "LightRAGEntity",
    "LightRAGRelation",
    "StoredEpisode",
    "StoredFact",
]

_WORD = re.compile(r"\w+")


def _words(text: Any) -> set[str]:
    return set(_WORD.findall(str(text).casefold()))


def _ranked(query: str, records: list[Any], text_of: Any, limit: int | None) -> list[Any]:
    if not isinstance(query, str):
        raise TypeError(f"query must be a string, got {type(query).__name__}.")
    wanted = _words(query)
    if not wanted:
        return []
    scored = [(len(wanted & _words(text_of(r))) / len(wanted), i, r) for i, r in enumerate(records)]
    found = [r for score, _, r in sorted((s for s in scored if s[0] > 0), key=lambda s: (-s[0], s[1]))]
    return found if limit is None else found[: max(limit, 0)]


@dataclass
class GraphCall:
    """One call that a back-end received: the method and its keyword arguments."""

    method: str
    query: str
    kwargs: dict[str, Any]


@dataclass
class StoredFact:
    """A relationship between two entities, as a Graphiti fact (edge) carries it."""

    uuid: str
    name: str
    fact: str
    source_node_uuid: str
    target_node_uuid: str
    group_id: str | None = None
    valid_at: datetime | None = None
    invalid_at: datetime | None = None


@dataclass
class StoredEpisode:
    """An ingested source text, as a Graphiti episode carries it."""

    uuid: str
    name: str
    content: str
    source: str | None = "text"
    source_description: str | None = None
    group_id: str | None = None
    valid_at: datetime | None = None


class InMemoryGraphitiClient:
    """The two searches a Graphiti client offers, over records held in memory.

    Facts and episodes may be the dataclasses above or any records with the same
    attributes (graphiti's own edge and episode records, for instance). A record
    whose ``group_id`` is set is found only when the search names that group.
    """

    def __init__(self, facts: list[Any] | None = None, episodes: list[Any] | None = None) -> None:
        self.facts: list[Any] = list(facts or [])
        self.episodes: list[Any] = list(episodes or [])
        self.calls: list[GraphCall] = []

    @staticmethod
    def _in_groups(record: Any, group_ids: list[str] | None) -> bool:
        group = getattr(record, "group_id", None)
        return group is None or group_ids is None or group in group_ids

    async def search(self, query: str, num_results: int = 10, group_ids: list[str] | None = None, **kwargs: Any) -> list[Any]:
        """Facts whose text shares words with the query, best first."""
        self.calls.append(GraphCall("search", query, {"num_results": num_results, "group_ids": group_ids, **kwargs}))
        await asyncio.sleep(0)  # a graph database answers later: the loop gets a turn
        facts = [f for f in self.facts if self._in_groups(f, group_ids)]
        return _ranked(query, facts, lambda f: f.fact, num_results)

    async def search_(self, query: str, config: Any = None, group_ids: list[str] | None = None, **kwargs: Any) -> Any:
        """Episodes whose content shares words with the query, at most ``config.limit`` (10 by default)."""
        self.calls.append(GraphCall("search_", query, {"config": config, "group_ids": group_ids, **kwargs}))
        await asyncio.sleep(0)  # a graph database answers later: the loop gets a turn
        limit = getattr(config, "limit", 10)
        episodes = [e for e in self.episodes if self._in_groups(e, group_ids)]
        found = _ranked(query, episodes, lambda e: e.content, limit)
        return SimpleNamespace(edges=[], nodes=[], episodes=found, communities=[])


@dataclass
class LightRAGEntity:
    entity: str
    type: str = ""
    description: str = ""
    file_path: str = ""
    created_at: str = ""


@dataclass
class LightRAGRelation:
    entity1: str
    entity2: str
    description: str = ""
    file_path: str = ""
    created_at: str = ""


@dataclass
class LightRAGChunk:
    content: str
    file_path: str = ""


_HEADERS = ("-----Entities(KG)-----", "-----Relationships(KG)-----", "-----Document Chunks(DC)-----")


@dataclass
class InMemoryLightRAG:
    """A LightRAG-like instance: ``aquery(query, param=...)`` answers from what it holds.

    With ``param.only_need_context`` it returns the context text: three sections,
    each a header line and a fenced JSON list of the matching entities,
    relationships and document chunks (at most ``param.top_k`` entities and
    relationships and ``param.chunk_top_k`` chunks), each element numbered from 1
    in its section. Otherwise it returns an answer: the best chunk's content, or
    a sentence saying that nothing was found.
    """

    entities: list[LightRAGEntity] = field(default_factory=list)
    relations: list[LightRAGRelation] = field(default_factory=list)
    chunks: list[LightRAGChunk] = field(default_factory=list)
    calls: list[GraphCall] = field(default_factory=list)

    def context(self, query: str, top_k: int = 40, chunk_top_k: int = 20) -> str:
        entities = _ranked(query, self.entities, lambda e: f"{e.entity} {e.description}", top_k)
        relations = _ranked(query, self.relations, lambda r: f"{r.entity1} {r.entity2} {r.description}", top_k)
        chunks = _ranked(query, self.chunks, lambda c: c.content, chunk_top_k)
        sections = (
            [{"id": i, **vars(e)} for i, e in enumerate(entities, 1)],
            [{"id": i, **vars(r)} for i, r in enumerate(relations, 1)],
            [{"id": i, **vars(c)} for i, c in enumerate(chunks, 1)],
        )
        return "\n\n".join(
            f"{header}\n\n```json\n{json.dumps(items, ensure_ascii=False, indent=2)}\n```"
            for header, items in zip(_HEADERS, sections)
        )

    async def aquery(self, query: str, param: Any = None, **kwargs: Any) -> str:
        self.calls.append(GraphCall("aquery", query, {"param": param, **kwargs}))
        await asyncio.sleep(0)  # a graph database answers later: the loop gets a turn
        top_k = getattr(param, "top_k", 40)
        chunk_top_k = getattr(param, "chunk_top_k", None) or top_k
        if getattr(param, "only_need_context", False):
            return self.context(query, top_k, chunk_top_k)
        best = _ranked(query, self.chunks, lambda c: c.content, 1)
        return best[0].content if best else "No relevant information was found in the knowledge graph."
