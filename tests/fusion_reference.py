"""Plain-Python statements of weighted reciprocal-rank fusion, for differential tests.

Written from the rule alone and sharing no code with the extension: each item
scores weight / (rank + rank constant) in each list it is in, ranks from 1;
the first item of each key survives, best fused score first, ties in order of
first appearance.
"""

from __future__ import annotations

import math
from operator import attrgetter


def oracle_unique(iterable, key):
    seen = set()
    out = []
    for element in iterable:
        k = key(element)
        if k not in seen:
            seen.add(k)
            out.append(element)
    return out


def oracle_wrr(doc_lists, weights, rank_constant=60, key=attrgetter("id")):
    """Return (ordered survivors, score table by key) without touching any object."""
    if not doc_lists:
        return [], {}
    if len(doc_lists) != len(weights):
        raise AssertionError("the oracle is not used for the count error")
    scores = {}
    for docs, weight in zip(doc_lists, weights):
        for position, doc in enumerate(docs, start=1):
            scores[key(doc)] = scores.get(key(doc), 0.0) + weight / (position + rank_constant)
    survivors = oracle_unique([doc for docs in doc_lists for doc in docs], key)
    return sorted(survivors, key=lambda doc: scores[key(doc)], reverse=True), scores


def normalised(weights):
    """The weights scaled to sum to 1, unless their sum is already 1 within rounding.

    Each weight is read with float() first, whatever its type; finite weights
    whose sum overflows are divided by the largest before they are summed again.
    """
    floats = [float(w) for w in weights]
    total = sum(floats)
    if math.isclose(total, 1.0, rel_tol=1e-09, abs_tol=1e-09):
        return weights
    if math.isinf(total):
        largest = max(floats)
        floats = [w / largest for w in floats]
        total = sum(floats)
    return [w / total for w in floats]
