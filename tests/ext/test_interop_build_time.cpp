// Probes for tests/test_interop_build_time.py: what a message template checked
// when the program is built gives when it is filled.
#include "probes.hpp"

namespace vexo_testing {

namespace {

// A checked template filled with two values, braces doubled around the first.
constexpr char kTwoHoles[] = "{{{}}} and {}: {} left";
nb::object probe_fill(vx::Args& a) { return vx::message(kTwoHoles, a["first"], a["second"], nb::int_(0)); }

}  // namespace

void define_build_time_probes(nb::module_& m) { vx::def(m, "fill", {"first", "second"}, probe_fill); }

}  // namespace vexo_testing
