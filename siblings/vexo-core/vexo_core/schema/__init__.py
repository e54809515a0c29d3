"""Records and component bases of the core library."""

from vexo_core.schema.chunk import Chunk
from vexo_core.schema.component import Component, main
from vexo_core.schema.context import ContextConfig
from vexo_core.schema.multimodal import Media, MediaType

__all__ = ["Chunk", "Component", "ContextConfig", "Media", "MediaType", "main"]
