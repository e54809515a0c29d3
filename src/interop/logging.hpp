// Logging: loggers as the calling module finds them, and vx::log.
#pragma once

#include "interop/calls.hpp"
#include "interop/names.hpp"

namespace vx {

namespace nb = nanobind;

// self.<attr> = manager().get_logger(type(self).__name__): the logger named
// after the instance's concrete class, kept on it and returned. `manager` is
// the core library's LoggerManager as the calling module reads it now
// (globals["LoggerManager"]), so a name rebound on the module is honoured, and
// only while it is.
nb::object keep_class_logger(nb::handle self, nb::handle manager, Name attr = "_logger");

// Where a module's own logger comes from: the core library's LoggerManager,
// as the module binds it (m.LoggerManager().get_logger(name)), or the host's
// standard logging (logging.getLogger(name)).
enum class Loggers { Manager, Standard };
// m.<attr> = the logger named after the module (its __name__), made now from
// `from`; returned. What a module makes when it loads.
//     vx::module_logger(m, "_logger", vx::Loggers::Manager);
nb::object module_logger(nb::module_& m, Name attr, Loggers from);

enum class Level { Debug, Info, Warning, Error };

// logger.<level>(message): the level's method looked up on the logger at the
// call, so anything with debug/info/warning/error methods serves.
//     vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, nb::str("Empty query"));
void log(nb::handle logger, Level level, nb::handle message);
// logger.<level>(...) with the arguments of `call`: a message and its %-style
// arguments (formatted by the logger), or extra= fields.
//     vx::log(logger, vx::Level::Error, vx::Call().arg(nb::str("failed: %s")).arg(error));
void log(nb::handle logger, Level level, const Call& call);

}  // namespace vx
