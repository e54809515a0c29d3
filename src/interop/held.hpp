// C++ values kept by host objects (vx::hold), which copy and pickle as the
// recipe given makes them again.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

namespace vx {

namespace nb = nanobind;

namespace detail {
nb::object hold(void* value, void (*destroy)(void*) noexcept, const void* tag, nb::handle rebuild, nb::handle args);
void* held(nb::handle holder, const void* tag) noexcept;
template <class T>
inline constexpr char held_tag = 0;  // its address tells a holder of T
}  // namespace detail

// A host object keeping `value` (a cache in an instance's dict, say), which
// copy, deepcopy and pickle make again as `rebuild(*args)`, as a __reduce__
// giving that recipe would: a copy of an instance keeping it copies as one
// written in Python does. The collector sees `rebuild` and `args`.
template <class T>
nb::object hold(std::unique_ptr<T> value, nb::handle rebuild, nb::handle args) {
    return detail::hold(
        value.release(), [](void* p) noexcept { delete static_cast<T*>(p); }, &detail::held_tag<T>, rebuild, args);
}

// The value `holder` keeps when it is a holder of a T made by hold(), else null.
template <class T>
const T* held(nb::handle holder) noexcept {
    return static_cast<const T*>(detail::held(holder, &detail::held_tag<T>));
}

}  // namespace vx
