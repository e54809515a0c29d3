// Probes for tests/test_interop_build_time.py: what a message template checked
// when the program is built gives when it is filled.
#include "probes.hpp"

namespace vexo_testing {

namespace {

// A checked template filled with two values, braces doubled around the first.
constexpr char kTwoHoles[] = "{{{}}} and {}: {} left";
nb::object probe_fill(vx::Args& a) { return vx::message(kTwoHoles, a["first"], a["second"], nb::int_(0)); }

// Fixed templates (no values): one with doubled braces, one without.
nb::object probe_fill_fixed(vx::Args&) {
    return nb::make_tuple(vx::message("{{kept}} as written, 100%"), vx::message("caf\u00e9 \U0001f600"));
}

}  // namespace

void define_build_time_probes(nb::module_& m) {
    vx::def(m, "fill", {"first", "second"}, probe_fill);
    vx::def(m, "fill_fixed", {}, probe_fill_fixed);
}

}  // namespace vexo_testing
