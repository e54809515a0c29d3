"""Data stores."""

from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_datastore.data_store.in_memory import InMemoryDataStore, StoreCall

__all__ = ["BaseDataStore", "CapabilityType", "InMemoryDataStore", "StoreCall"]
