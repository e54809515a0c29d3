// Reranking by a Cohere rerank model on Amazon Bedrock, through the optional
// cohere package's synchronous Bedrock client.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Kept cls;  // CohereBedrockReranker
vx::Globals globals;

constexpr const char* kCredentials =
    "The AWS credentials are missing or empty. Provide access_key_id and secret_access_key, or set the "
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, and retry.";

// The argument when it is truthy, else the environment variable (None when unset).
nb::object credential(nb::handle given, const char* variable) {
    if (vx::truthy(given)) return nb::borrow(given);
    return vx::Call().arg(nb::str(variable)).method(vx::getattr(globals["os"], "environ"), "get");
}

// Missing or empty first (both), then blank once trimmed (both): a missing
// secret is reported even beside a key that is not text.
bool refused(nb::handle access, nb::handle secret) {
    if (!vx::truthy(access) || !vx::truthy(secret)) return true;
    for (nb::handle value : {access, secret})
        if (!vx::truthy(vx::Call().method(value, "strip"))) return true;
    return false;
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().extra(a["kwargs"]).super_method(cls, self, "__init__");
    vx::setattr(self, "model_name", a["model_name"]);
    vx::setattr(self, "fallback_to_original", a["fallback_to_original"]);
    nb::object logger = vx::get_logger(vx::getattr(self.type(), "__name__"));
    vx::setattr(self, "_logger", logger);
    nb::object access = credential(a["access_key_id"], "AWS_ACCESS_KEY_ID");
    nb::object secret = credential(a["secret_access_key"], "AWS_SECRET_ACCESS_KEY");
    vx::setattr(self, "access_key_id", access);
    vx::setattr(self, "secret_access_key", secret);
    vx::setattr(self, "region_name", a["region_name"]);
    if (refused(access, secret)) {
        nb::str text(kCredentials);
        log(logger, "error", text);
        vx::raise(vx::Coded::Value, text);
    }
    vx::Call().arg(nb::str("cohere")).kw("extras", nb::str("cohere"))(globals["check_optional_packages"]);
    nb::object cohere = vx::import("cohere");
    vx::setattr(self, "client",
                vx::Call()
                    .kw("aws_region", vx::getattr(self, "region_name"))
                    .kw("aws_access_key", vx::getattr(self, "access_key_id"))
                    .kw("aws_secret_key", vx::getattr(self, "secret_access_key"))(vx::getattr(cohere, "BedrockClientV2")));
    log(logger, "info",
        vx::message({"Successfully initialized CohereBedrockReranker with model ", vx::getattr(self, "model_name"),
                     " in region ", vx::getattr(self, "region_name")}));
    return nb::none();
}

// The service's order of the caller's chunks (a bad index is an IndexError).
nb::object call_service(nb::handle self, nb::handle chunks, nb::handle query, nb::handle documents) {
    nb::object response = vx::Call()
                              .kw("query", query)
                              .kw("documents", documents)
                              .kw("model", vx::getattr(self, "model_name"))
                              .method(vx::getattr(self, "client"), "rerank");
    std::vector<nb::object> indices;
    vx::for_each(vx::getattr(response, "results"), [&](nb::handle entry) { indices.push_back(vx::getattr(entry, "index")); });
    nb::list reranked = pick(chunks, indices);
    log(vx::getattr(self, "_logger"), "info",
        vx::message({"Successfully reranked ", nb::int_(vx::len(chunks)), " chunks, returning ", nb::int_(indices.size()),
                     " results"}));
    return reranked;
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    Py_ssize_t count = vx::len(chunks);
    if (count == 0) {
        log(vx::getattr(self, "_logger"), "info", nb::str("No chunks provided for reranking, returning empty list"));
        co_return nb::list();
    }
    if (count == 1) {
        log(vx::getattr(self, "_logger"), "info", nb::str("Only 1 chunk provided, skipping reranking"));
        co_return nb::borrow(chunks);
    }
    nb::list documents;
    vx::for_each(chunks, [&](nb::handle chunk) { documents.append(vx::getattr(chunk, "content")); });
    log(vx::getattr(self, "_logger"), "info",
        vx::message({"Reranking ", nb::int_(count), " chunks using query: '", query, "' with model ",
                     vx::getattr(self, "model_name")}));
    try {
        co_return call_service(self, chunks, query, documents);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = vx::exception_value(e);
        if (vx::truthy(vx::getattr(self, "fallback_to_original"))) {
            log(vx::getattr(self, "_logger"), "warning",
                vx::message({"Failed to rerank chunks with Cohere Bedrock: ", error, ", falling back to original chunks"}));
            co_return nb::borrow(chunks);
        }
        log(vx::getattr(self, "_logger"), "error", vx::message({"Failed to rerank chunks with Cohere Bedrock: ", error}));
        throw;
    }
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.cohere_bedrock_reranker", false) {
    m.attr("__doc__") = "Reranking by a Cohere rerank model on Amazon Bedrock.";
    m.attr("os") = vx::import("os");
    m.attr("Any") = vx::import_from("typing", "Any");
    m.attr("Chunk") = vx::import_from("vexo_core.schema", "Chunk");
    m.attr("LoggerManager") = vx::import_from("vexo_core.utils", "LoggerManager");
    m.attr("check_optional_packages") = vx::import_from("vexo_core.utils.imports", "check_optional_packages");
    m.attr("RetrievalValueError") = vx::import_from("vexo_retrieval.exceptions", "RetrievalValueError");
    m.attr("BaseReranker") = vx::import_from("vexo_retrieval.reranker.reranker", "BaseReranker");
    globals.bind(m);

    vx::ClassBody body(m, "CohereBedrockReranker",
                       "Reranks chunks with a Cohere rerank model on Amazon Bedrock; by default a failed call returns "
                       "the chunks unchanged.");
    body.def("__init__",
             {"self", vx::arg("model_name").ann("str"), vx::arg("access_key_id", nb::none()).ann("str | None"),
              vx::arg("secret_access_key", nb::none()).ann("str | None"), vx::arg("region_name", nb::str("us-east-1")).ann("str"),
              vx::arg("fallback_to_original", true).ann("bool"), vx::kwargs("kwargs").ann("Any"), vx::returns("None")},
             init)
        .def("_rerank",
             {"self", vx::arg("chunks").ann("list[Chunk]"), vx::arg("query", nb::none()).ann("str | None"),
              vx::returns("list[Chunk]")},
             rerank, "Rerank the chunks with the Bedrock model; on failure, fall back or raise.");
    cls = vx::define_class(m, body, nb::make_tuple(globals["BaseReranker"]));
}
