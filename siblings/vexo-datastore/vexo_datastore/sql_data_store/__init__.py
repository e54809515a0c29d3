"""Legacy SQL data stores."""

from vexo_datastore.sql_data_store.sql_data_store import BaseSQLDataStore, SQLiteSQLDataStore

__all__ = ["BaseSQLDataStore", "SQLiteSQLDataStore"]
