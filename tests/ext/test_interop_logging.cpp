// Probes of logging, for tests/test_interop_logging.py.
#include <string>
#include <utility>

#include "probes.hpp"

namespace vexo_testing {

namespace {

// vx::log at each level name, with a message or with a message, its
// %-arguments and extra= fields.
nb::object probe_log(vx::Args& a) {
    static constexpr std::pair<const char*, vx::Level> levels[] = {{"debug", vx::Level::Debug},
                                                                   {"info", vx::Level::Info},
                                                                   {"warning", vx::Level::Warning},
                                                                   {"error", vx::Level::Error}};
    std::string wanted = nb::str(a["level"]).c_str();
    for (const auto& [name, level] : levels) {
        if (wanted != name) continue;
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
    vx::raise(PyExc_ValueError, "no such level");
}

}  // namespace

void define_logging_probes(nb::module_& m) {
    vx::def(m, "log", {"logger", "level", "message", vx::arg("args", nb::none()), vx::arg("extra", nb::none())},
            probe_log);
}

}  // namespace vexo_testing
