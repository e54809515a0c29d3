// Probes of iteration, for tests/test_interop_iteration.py: a lazy iterator of
// ours, next(), and lists made from C++ ranges.
#include <cstddef>
#include <ranges>
#include <vector>

#include "probes.hpp"

namespace vexo_testing {

namespace {

// count(n, hook): an iterator of 0 .. n-1 whose steps call hook(i) first
// (state: [next value, n, hook]).
nb::object count_step(nb::handle state) {
    nb::list s = nb::borrow<nb::list>(state);
    nb::object i = s[0];
    if (!vx::compare(i, s[1], Py_LT)) return nb::object();
    if (!s[2].is_none()) vx::call1(s[2], i);
    s[0] = i + nb::int_(1);
    return i;
}
nb::object probe_count(vx::Args& a) {
    nb::list state = vx::new_list();
    state.append(nb::int_(0));
    state.append(a["n"]);
    state.append(a["hook"]);
    return vx::make_iterator(state, count_step);
}
nb::object probe_next(vx::Args& a) {
    nb::object item = vx::next(a["iterator"]);
    return item.is_valid() ? nb::make_tuple(item) : nb::make_tuple();
}

// to_list of a C++ range: the items of a host list picked in reverse order
// through a view, and the held items of any iterable (to_vector) as a list.
nb::object probe_lists(vx::Args& a) {
    std::vector<nb::object> items = vx::to_vector(a["iterable"]);
    nb::list reversed = vx::to_list(items | std::views::reverse);
    nb::list picked = vx::to_list(std::views::iota(std::size_t{0}, items.size()) |
                                  std::views::transform([&](std::size_t i) { return items[i].ptr(); }));
    return nb::make_tuple(vx::to_list(items), reversed, picked);
}

}  // namespace

void define_iteration_probes(nb::module_& m) {
    vx::def(m, "count", {"n", vx::arg("hook", nb::none())}, probe_count);
    vx::def(m, "next_or_nothing", {"iterator"}, probe_next);
    vx::def(m, "lists", {"iterable"}, probe_lists);
}

}  // namespace vexo_testing
