// Probes of errors across the boundary, for tests/test_interop_errors.py:
// coded errors raised from C++, and the catching policy (attempt, recover).
#include <stdexcept>
#include <string>

#include "probes.hpp"

namespace vexo_testing {

namespace {

nb::object raise_coded(vx::Args& a) {
    static const char* kinds[] = {"not_implemented", "runtime", "type", "value"};
    std::string kind = nb::str(a["kind"]).c_str();
    for (int i = 0; i < 4; ++i)
        if (kind == kinds[i]) vx::raise(static_cast<vx::Coded>(i), nb::str(a["message"]));
    vx::raise(PyExc_ValueError, "unknown kind");
}

// The exception that vx::Outcome::current() records for a host error or a C++ one.
nb::object probe_caught(vx::Args& a) {
    std::string kind = nb::str(a["kind"]).c_str();
    try {
        if (kind == "host") vx::raise(PyExc_KeyError, "host");
        throw std::length_error("cpp");
    } catch (...) {
        return nb::borrow(vx::Outcome::current().error());
    }
}

// ("ok", value) or ("error", exception) of running call() in plain code.
nb::object probe_attempt_call(vx::Args& a) {
    nb::handle call = a["call"];
    vx::Outcome r = vx::attempt([&] { return call(); });
    if (r) return nb::make_tuple("ok", r.value());
    return nb::make_tuple("error", r.error());
}

// The swallowed-failure policy over call(): its result, or fallback(error).
nb::object probe_recover(vx::Args& a) {
    nb::handle call = a["call"], fallback = a["fallback"];
    vx::Outcome r = vx::attempt([&] { return call(); });
    return vx::recover(r, [&](nb::handle error) { return vx::call1(fallback, error); });
}

// The same policy over an await, from a coroutine body.
vx::Coro probe_recover_await(vx::Args a) {
    nb::handle fallback = a["fallback"];
    vx::Outcome r = co_await vx::attempt(a["awaitable"]);
    co_return vx::recover(r, [&](nb::handle error) { return vx::call1(fallback, error); });
}

}  // namespace

void define_errors_probes(nb::module_& m) {
    vx::def(m, "raise_coded", {"kind", "message"}, raise_coded);
    vx::def(m, "caught", {"kind"}, probe_caught);
    vx::def(m, "attempt_call", {"call"}, probe_attempt_call);
    vx::def(m, "recover", {"call", "fallback"}, probe_recover);
    vx::def(m, "recover_await", {"awaitable", "fallback"}, probe_recover_await);
}

}  // namespace vexo_testing
