// Probes of logging, for tests/test_interop_logging.py.
#include <string>
#include <utility>

#include "probes.hpp"

namespace vexo_testing {

namespace {

// The level named `name`; ValueError for another name.
vx::Level level_named(nb::handle name) {
    static constexpr std::pair<const char*, vx::Level> levels[] = {{"debug", vx::Level::Debug},
                                                                   {"info", vx::Level::Info},
                                                                   {"warning", vx::Level::Warning},
                                                                   {"error", vx::Level::Error}};
    std::string wanted = nb::str(name).c_str();
    for (const auto& [level_name, level] : levels)
        if (wanted == level_name) return level;
    vx::raise(PyExc_ValueError, "no such level");
}

// vx::log at each level name, with a message or with a message, its
// %-arguments and extra= fields.
nb::object probe_log(vx::Args& a) {
    vx::Level level = level_named(a["level"]);
    if (a["args"].is_none()) {
        vx::log(a["logger"], level, a["message"]);
    } else {
        vx::Call call;
        call.arg(a["message"]);
        vx::for_each(a["args"], [&](nb::handle v) { call.arg(v); });
        vx::log(a["logger"], level, call.kw("extra", a["extra"]));
    }
    return nb::none();
}

// A lazily formatted line: two holes, a literal % and doubled braces.
constexpr char kLazyLine[] = "{} of {}: 100% {{kept}}";
nb::object probe_log_lazily(vx::Args& a) {
    vx::log_lazily(a["logger"], level_named(a["level"]), kLazyLine, a["first"], a["second"]);
    return nb::none();
}

// vx::module_logger on a module, from "manager" or "standard", kept as `logger`.
nb::object probe_module_logger(vx::Args& a) {
    nb::module_ module = nb::borrow<nb::module_>(a["module"]);
    std::string from = nb::str(a["source"]).c_str();
    return vx::module_logger(module, "logger", from == "standard" ? vx::Loggers::Standard : vx::Loggers::Manager);
}
// vx::keep_class_logger, kept as `_logger` or, with as_logger, as `logger`.
nb::object probe_keep_class_logger(vx::Args& a) {
    if (vx::truthy(a["as_logger"])) return vx::keep_class_logger(a["obj"], a["manager"], "logger");
    return vx::keep_class_logger(a["obj"], a["manager"]);
}

}  // namespace

void define_logging_probes(nb::module_& m) {
    vx::def(m, "module_logger", {"module", "source"}, probe_module_logger);
    vx::def(m, "keep_class_logger", {"obj", "manager", vx::arg("as_logger", nb::bool_(false))},
            probe_keep_class_logger);
    vx::def(m, "log", {"logger", "level", "message", vx::arg("args", nb::none()), vx::arg("extra", nb::none())},
            probe_log);
    vx::def(m, "log_lazily", {"logger", "level", "first", "second"}, probe_log_lazily);
}

}  // namespace vexo_testing
