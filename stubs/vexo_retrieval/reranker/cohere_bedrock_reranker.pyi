# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by a Cohere rerank model on Amazon Bedrock."""

import os
from typing import Any
from vexo_core.schema import Chunk
from vexo_core.utils import LoggerManager
from vexo_core.utils.imports import check_optional_packages
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker


class CohereBedrockReranker(BaseReranker):
    """Reranks chunks with a Cohere rerank model on Amazon Bedrock; by default a failed call returns the chunks unchanged.

    The result holds the caller's chunks in the service's order, their scores untouched. With `fallback_to_original` (the default) a failed call logs a warning and returns the input list; without it the failure is logged as an error and raised as it is. The service call is synchronous: `rerank` blocks the event loop until the service answers.
    """
    model_name: str
    fallback_to_original: bool
    access_key_id: str
    secret_access_key: str
    region_name: str
    def __init__(
        self,
        model_name: str,
        access_key_id: str | None = None,
        secret_access_key: str | None = None,
        region_name: str = 'us-east-1',
        fallback_to_original: bool = True,
        **kwargs: Any,
    ) -> None:
        """Rerank with `model_name` on Bedrock; the credentials are checked before the optional cohere package is needed.

        Args:
            model_name: The Bedrock rerank model's identifier (for example "cohere.rerank-v3-5:0"), sent
                with every call unchecked.
            access_key_id: The AWS access key id. Defaults to None: None or the empty string is read from
                the AWS_ACCESS_KEY_ID environment variable. Missing there too, or blank (a blank argument is
                not replaced), it raises RetrievalValueError after an error log.
            secret_access_key: The AWS secret access key, with the same fallback to AWS_SECRET_ACCESS_KEY
                and the same checks; never logged. Defaults to None.
            region_name: The AWS region of the model, used as it is. Defaults to "us-east-1".
            fallback_to_original: When true, any failure of the service call or of reading its answer logs a
                warning and returns the input list unchanged. Defaults to True; when false, the failure is
                logged as an error and raised as it is.
            **kwargs: Handed to the base component's initialiser.
        """
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank the chunks with the Bedrock model; on failure, fall back or raise.

        Args:
            chunks: The chunks `rerank` let through: the caller's own list, neither copied nor filtered.
            query: The query exactly as the caller passed it, not stripped.

        Returns:
            The caller's chunks in the service's order, as many as it ranked; a new empty list for no chunk;
            the input list itself for one chunk or on a fallback.
        """
