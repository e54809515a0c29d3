// Reranking by a Cohere rerank model on Amazon Bedrock, through the optional
// cohere package's synchronous Bedrock client.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"
#include "vexo_retrieval/reranker/texts.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Kept cls;  // CohereBedrockReranker
vx::Globals globals;

// Missing or empty first (both), then blank once trimmed (both): a missing
// secret is reported even beside a key that is not text.
bool refused(nb::handle access, nb::handle secret) {
    if (!vx::truthy(access) || !vx::truthy(secret)) return true;
    for (nb::handle value : {access, secret})
        if (vx::strips_to_nothing(value)) return true;
    return false;
}

// cohere.BedrockClientV2 for the instance's region and credentials; the
// optional package is needed from here on.
nb::object bedrock_client(nb::handle self) {
    vx::Call().arg(nb::str("cohere")).kw("extras", nb::str("cohere"))(globals["check_optional_packages"]);
    nb::object cohere = vx::import("cohere");
    return vx::Call()
        .kw("aws_region", vx::getattr(self, "region_name"))
        .kw("aws_access_key", vx::getattr(self, "access_key_id"))
        .kw("aws_secret_key", vx::getattr(self, "secret_access_key"))(vx::getattr(cohere, "BedrockClientV2"));
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().extra(a["kwargs"]).super_method(cls, self, "__init__");
    vx::setattr(self, "model_name", a["model_name"]);
    vx::setattr(self, "fallback_to_original", a["fallback_to_original"]);
    nb::object logger = vx::keep_class_logger(self, globals["LoggerManager"]);
    nb::object access = credential(globals, a["access_key_id"], "AWS_ACCESS_KEY_ID");
    nb::object secret = credential(globals, a["secret_access_key"], "AWS_SECRET_ACCESS_KEY");
    vx::setattr(self, "access_key_id", access);
    vx::setattr(self, "secret_access_key", secret);
    vx::setattr(self, "region_name", a["region_name"]);
    if (refused(access, secret)) {
        nb::str text = vx::message(texts::kCohereCredentials);
        vx::log(logger, vx::Level::Error, text);
        vx::raise(vx::Coded::Value, text);
    }
    vx::setattr(self, "client", bedrock_client(self));
    vx::log(logger, vx::Level::Info,
            vx::message(texts::kCohereInitialized, vx::getattr(self, "model_name"), vx::getattr(self, "region_name")));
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
    vx::for_each(vx::getattr(response, "results"),
                 [&](nb::handle entry) { indices.push_back(vx::getattr(entry, "index")); });
    nb::list reranked = pick(chunks, indices);
    vx::log(vx::getattr(self, "_logger"), vx::Level::Info,
            vx::message(texts::kReranked, nb::int_(vx::len(chunks)), nb::int_(indices.size())));
    return reranked;
}

// A failed call: the input with a warning when the fallback is on, else the
// same error again, logged. The secret key is masked in the error first.
nb::object on_failure(nb::handle self, nb::handle chunks, const vx::Outcome& outcome) {
    mask_quoted_secret(outcome.error(), vx::getattr(self, "secret_access_key"));
    if (vx::truthy(vx::getattr(self, "fallback_to_original"))) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(texts::kCohereFallback, outcome.error()));
        return nb::borrow(chunks);
    }
    vx::log(vx::getattr(self, "_logger"), vx::Level::Error, vx::message(texts::kCohereFailed, outcome.error()));
    outcome.rethrow();
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    Py_ssize_t count = vx::len(chunks);
    if (count == 0) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Info, vx::message(texts::kCohereNoChunks));
        co_return vx::new_list();
    }
    if (count == 1) {
        vx::log(vx::getattr(self, "_logger"), vx::Level::Info, vx::message(texts::kCohereOneChunk));
        co_return nb::borrow(chunks);
    }
    nb::list documents = contents(chunks);
    vx::log(vx::getattr(self, "_logger"), vx::Level::Info,
            vx::message(texts::kReranking, nb::int_(count), query, vx::getattr(self, "model_name")));
    vx::Outcome outcome = vx::attempt([&] { return call_service(self, chunks, query, documents); });
    co_return vx::recover(outcome, [&](nb::handle) { return on_failure(self, chunks, outcome); });
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.cohere_bedrock_reranker") {
    m.attr("__doc__") = "Reranking by a Cohere rerank model on Amazon Bedrock.";
    m.attr("os") = vx::import("os");
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.utils", {"LoggerManager"});
    vx::reexport(m, "vexo_core.utils.imports", {"check_optional_packages"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.reranker.reranker", {"BaseReranker"});
    globals.bind(m);

    vx::ClassBody body(m, "CohereBedrockReranker",
                       "Reranks chunks with a Cohere rerank model on Amazon Bedrock; by default a failed call returns "
                       "the chunks unchanged.\n\n"
                       "The result holds the caller's chunks in the service's order, their scores untouched. With "
                       "`fallback_to_original` (the default) a failed call logs a warning and returns the input "
                       "list; without it the failure is logged as an error and raised as it is. The service call "
                       "is synchronous: `rerank` blocks the event loop until the service answers.");
    body.annotate("model_name", "str")
        .annotate("fallback_to_original", "bool")
        .annotate("access_key_id", "str")
        .annotate("secret_access_key", "str")
        .annotate("region_name", "str");
    body.def(
            "__init__",
            {"self",
             vx::arg("model_name")
                 .ann("str")
                 .doc("The Bedrock rerank model's identifier (for example \"cohere.rerank-v3-5:0\"), sent with every "
                      "call unchecked."),
             vx::arg("access_key_id", nb::none())
                 .ann("str | None")
                 .doc("The AWS access key id. Defaults to None: None or the empty string is read from the "
                      "AWS_ACCESS_KEY_ID environment variable. Missing there too, or blank (a blank argument is not "
                      "replaced), it raises RetrievalValueError after an error log."),
             vx::arg("secret_access_key", nb::none())
                 .ann("str | None")
                 .doc("The AWS secret access key, with the same fallback to AWS_SECRET_ACCESS_KEY and the same checks; "
                      "never logged. Defaults to None."),
             vx::arg("region_name", nb::str("us-east-1"))
                 .ann("str")
                 .doc("The AWS region of the model, used as it is. Defaults to \"us-east-1\"."),
             vx::arg("fallback_to_original", true)
                 .ann("bool")
                 .doc("When true, any failure of the service call or of reading its answer logs a warning and returns "
                      "the input list unchanged. Defaults to True; when false, the failure is logged as an error and "
                      "raised as it is."),
             vx::kwargs("kwargs").ann("Any").doc("Handed to the base component's initialiser."), vx::returns("None")},
            init,
            "Rerank with `model_name` on Bedrock; the credentials are checked before the optional cohere package is "
            "needed.")
        .def("_rerank",
             hook_params("The caller's chunks in the service's order, as many as it ranked; a new empty list for "
                         "no chunk; the input list itself for one chunk or on a fallback."),
             rerank, "Rerank the chunks with the Bedrock model; on failure, fall back or raise.");
    cls = vx::define_class(m, body, nb::make_tuple(globals["BaseReranker"]));
}
