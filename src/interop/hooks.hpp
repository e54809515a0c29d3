// vx::Hook: whether a hook a subclass or an instance may replace is still
// ours, so the C++ body may run directly while host overrides are honoured.
#pragma once

#include "interop/names.hpp"

namespace vx {

namespace nb = nanobind;

// A hook of an instance as it resolves now: whether self.<name> is still
// `ours` (the function a class body of ours defined) bound to `self`, or
// `ours` itself for a static method: nothing replaced it in a subclass or on
// the instance. When it is, the caller may run the C++ body directly and
// still honour host overrides; otherwise it calls bound().
//     vx::Hook hook(self, "_merge", own_merge);
//     nb::object r = hook.own() ? merge_impl(self, x) : vx::call1(hook.bound(), x);
// Each answer is worked out once, on first use (a call that never needs the
// step reads nothing). own() answers from the class's attribute, as the
// interpreter's per-class cache finds it, and the instance's dict, without
// making a bound method, when the plain attribute rules certainly lead to
// `ours`; otherwise (a class of its own __getattribute__ or __getattr__, a
// property, anything else in the class or on the instance) it reads
// self.<name> once, as bound() does.
// Holds a plain reference: not kept across an await.
class Hook {
public:
    Hook(nb::handle self, Name name, nb::handle ours) : self_(self), name_(name), ours_(ours) {}
    bool own() {
        if (!resolved_) resolve();
        return own_;
    }
    nb::handle bound() {
        if (!bound_.is_valid()) read();
        return bound_;
    }

private:
    void resolve() {
        if (!bound_.is_valid() && unreplaced(self_, intern(name_), ours_)) {
            own_ = true;
        } else {
            if (!bound_.is_valid()) read();
            own_ = is_ours(bound_, self_, ours_);
        }
        resolved_ = true;
    }
    void read() { bound_ = vx::getattr(self_, name_); }
    // Whether `found`, the value of self.<name>, is ours bound to self (or ours).
    static bool is_ours(nb::handle found, nb::handle self, nb::handle ours) {
        PyObject* f = found.ptr();
        return PyMethod_Check(f) ? PyMethod_GET_FUNCTION(f) == ours.ptr() && PyMethod_GET_SELF(f) == self.ptr()
                                 : f == ours.ptr();
    }
    // True only when self.<name> certainly gives what is_ours accepts: the
    // attribute rules of object (no __getattribute__ or __getattr__ of the
    // class), no entry for the name in the instance's dict, and in the class
    // our function or a static method of it. False means "not proven".
    static bool unreplaced(nb::handle self, PyObject* name, nb::handle ours);

    nb::handle self_;
    Name name_;
    nb::handle ours_;
    nb::object bound_;
    bool own_ = false;
    bool resolved_ = false;
};

}  // namespace vx
