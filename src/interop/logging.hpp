// Logging: loggers as the calling module finds them, and vx::log.
#pragma once

#include "interop/calls.hpp"

namespace vx {

namespace nb = nanobind;

// manager().get_logger(name): `manager` is the core library's LoggerManager as
// the calling module reads it now (globals["LoggerManager"]), so a name rebound
// on the module is honoured, and only while it is.
nb::object get_logger(nb::handle manager, nb::handle name);
nb::object get_logger(nb::handle manager, const char* name);
// self._logger = manager().get_logger(type(self).__name__): the logger named
// after the instance's concrete class, kept on it and returned.
nb::object keep_class_logger(nb::handle self, nb::handle manager);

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
