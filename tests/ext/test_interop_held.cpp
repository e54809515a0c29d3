// Probes of C++ values kept by host objects, for tests/test_interop_held.py.
#include <memory>
#include <string>

#include "probes.hpp"

namespace vexo_testing {

namespace {

// hold(value, rebuild=None, args=None): a holder of a C++ Counted keeping the
// int `value`, made again by rebuild(*args), or by hold(value) by default.
// held_value(holder): its value when it holds a Counted, else None; the
// number of Counted values destroyed so far is `destroyed()`.
struct Counted {
    static inline long destroyed = 0;
    long value;
    ~Counted() { ++destroyed; }
};
vx::Kept hold_fn;
nb::object probe_hold(vx::Args& a) {
    nb::handle value = a["value"], rebuild = a["rebuild"];
    nb::object args = a["args"].is_none() ? nb::object(nb::make_tuple(value)) : nb::borrow(a["args"]);
    auto counted = std::make_unique<Counted>();
    counted->value = nb::cast<long>(value);
    return vx::hold(std::move(counted), rebuild.is_none() ? nb::handle(hold_fn) : rebuild, args);
}
nb::object probe_hold_text(vx::Args& a) {
    return vx::hold(std::make_unique<std::string>(vx::utf8(a["text"])), hold_fn, nb::make_tuple(0));
}
nb::object probe_held_value(vx::Args& a) {
    const Counted* c = vx::held<Counted>(a["holder"]);
    return c ? nb::object(nb::int_(c->value)) : nb::none();
}
nb::object probe_destroyed(vx::Args&) { return nb::int_(Counted::destroyed); }

}  // namespace

void define_held_probes(nb::module_& m) {
    hold_fn = vx::def(m, "hold", {"value", vx::arg("rebuild", nb::none()), vx::arg("args", nb::none())}, probe_hold);
    vx::def(m, "hold_text", {"text"}, probe_hold_text);
    vx::def(m, "held_value", {"holder"}, probe_held_value);
    vx::def(m, "destroyed", {}, probe_destroyed);
}

}  // namespace vexo_testing
