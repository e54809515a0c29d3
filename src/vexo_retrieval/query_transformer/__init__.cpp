// The query transformer package: re-exports the four transformers.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.query_transformer") {
    m.attr("__doc__") = "Modules concerning the query transformers used in Gen AI applications.";
    vx::reexport_all(m, "vexo_retrieval.query_transformer.no_op_query_transformer", {"NoOpQueryTransformer"});
    vx::reexport_all(m, "vexo_retrieval.query_transformer.one_to_many_query_transformer",
                     {"OneToManyQueryTransformer"});
    vx::reexport_all(m, "vexo_retrieval.query_transformer.one_to_one_query_transformer", {"OneToOneQueryTransformer"});
    vx::reexport_all(m, "vexo_retrieval.query_transformer.many_to_one_query_transformer",
                     {"ManyToOneQueryTransformer"});
}
