// The package of the deprecated SQL retrievers.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.retriever.sql_retriever") {
    m.attr("__doc__") = "Modules concerning the SQL retrievers used in Gen AI applications.";
    vx::reexport_all(m, "vexo_retrieval.retriever.sql_retriever.basic_sql_retriever", {"BasicSQLRetriever"});
}
