// The interop toolkit: what every module of the extension uses to speak to the host.
//
// This header includes all of it. Each topic has a header of its own, which
// includes the topics it builds on and compiles alone:
//
//   errors.hpp     host errors as C++ exceptions and back, coded errors (vx::raise), calls of host code
//   cpython.hpp    what the toolkit takes from CPython 3.13's internals, and the check of the version
//                  (included by errors.hpp)
//   names.hpp      vx::Name and interning; getattr, setattr, InstanceAttr; imports and built-ins
//   messages.hpp   message templates checked when the program is built (vx::message)
//   host.hpp       the host's operations (truthy, contains, compare, isinstance, get, pop, unpack, ...),
//                  new containers, require_positive_int
//   strings.hpp    strings read and built in place (code points, blank text, masking, UTF-8), vx::Buffer
//   calls.hpp      vx::Call: calls with Python's call-site rules
//   iteration.hpp  for_each, any_of, to_vector, for_each_item, for_each_entry, next, lazy iterators of ours
//   logging.hpp    loggers of a class and of a module (keep_class_logger, module_logger), vx::log and
//                  vx::log_lazily
//   hooks.hpp      vx::Hook: whether a hook an instance may replace is still ours
//   globals.hpp    vx::Kept and vx::Globals: what a module keeps for the process
//   held.hpp       vx::hold: C++ values kept by host objects
//   functions.hpp  signatures (vx::arg, ...), vx::Args, make_function: functions with Python's argument rules
//   coro.hpp       vx::Coro and vx::Local: C++20 coroutines that run as asyncio coroutines
//   classes.hpp    vx::ClassBody, make_class, define_class: classes on Python bases
//   modules.hpp    the module registry (VX_MODULE, VX_PACKAGE), reexport, reexport_as, set_all, def
//   aio.hpp        what coroutine bodies await with (attempt, recover, async_with, Gather)
//   models.hpp     pydantic models built from a table of fields
//   keys.hpp       (not included here) host objects interned as keys
//
// Rules for code built on it:
//  1. Coroutine functions take their parameters by value (Args is moved into the frame).
//  2. No co_await inside a catch handler (the language forbids an await in a
//     handler, [expr.await]): record what is needed, await after it.
//  3. Frames are created, resumed and destroyed only with the GIL held; the GIL is
//     never released across a co_await.
//  4. Module-level statics are leaked PyObject*, never destroyed after finalization.
//  5. Every host error travels as nb::python_error; anything else thrown is turned
//     into a Python exception at the boundary, never allowed to reach the host.
//  6. A coroutine body keeps the host objects it needs across a co_await in its
//     arguments or in vx::Local variables, which the collector sees; a plain
//     nb::object held across an await hides a reference from it (a cycle through
//     it is never collected). The same holds for a temporary in the awaited
//     expression other than the awaitable itself (`.method(vx::getattr(self,
//     "store"), ...)` keeps the store until the await ends): name it in a Local.
//  7. No conditional (`c ? x : y`) making a host-object temporary inside a
//     co_await expression: g++ 12 destroys that temporary twice (shown by
//     tests/test_interop_coroutines.py::test_gxx_12_destroys_a_conditional_temporary_in_an_await_twice).
//     Name it first.
//  8. Module code catches nothing itself: vx::attempt gives the Outcome of an
//     await or of plain code, acted on outside any handler, and vx::recover is
//     the one policy for a failure that must not reach the caller (aio.hpp).
//     Only an entry point the interpreter calls (rule 5) catches, to hand the
//     error over.
#pragma once

// In the order of the table: each after the topics it builds on.
// clang-format off
#include "interop/errors.hpp"
#include "interop/names.hpp"
#include "interop/messages.hpp"
#include "interop/host.hpp"
#include "interop/strings.hpp"
#include "interop/calls.hpp"
#include "interop/iteration.hpp"
#include "interop/logging.hpp"
#include "interop/hooks.hpp"
#include "interop/globals.hpp"
#include "interop/held.hpp"
#include "interop/functions.hpp"
#include "interop/coro.hpp"
#include "interop/classes.hpp"
#include "interop/modules.hpp"
#include "interop/aio.hpp"
#include "interop/models.hpp"
// clang-format on
