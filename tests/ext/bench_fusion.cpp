// Probes for bench/fusion.py (besides await_one): the floor that fusion is
// measured against.
#include "probes.hpp"

namespace vexo_testing {

namespace {

// The floor of fusion: read every id and write every score, nothing else.
nb::object touch_ids_and_scores(vx::Args& a) {
    nb::object value = nb::float_(0.5);
    vx::for_each(a["doc_lists"], [&](nb::handle list) {
        vx::for_each(list, [&](nb::handle item) {
            vx::getattr(item, "id");
            vx::setattr(item, "score", value);
        });
    });
    return nb::none();
}

}  // namespace

void define_bench_fusion_probes(nb::module_& m) {
    vx::def(m, "touch_ids_and_scores", {"doc_lists"}, touch_ids_and_scores);
}

}  // namespace vexo_testing
