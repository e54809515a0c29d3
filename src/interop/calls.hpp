// vx::Call: calls built by chaining, with the interpreter's call-site rules.
#pragma once

#include "interop/names.hpp"

#include <stdexcept>

namespace vx {

namespace nb = nanobind;

// A call under construction: positional arguments, named keyword arguments,
// then a mapping of extra keyword arguments (**kwargs, copied as ** copies it,
// so host code the call runs cannot free what it hands on), made with the call-site
// rules of the interpreter: a name given twice raises its TypeError ("...
// got multiple values for keyword argument ...") before anything is called.
// Built by chaining, so that it works inside co_await expressions, where g++ 12
// refuses a braced initializer list ("array used as initializer": GCC PR
// c++/103871).
//     co_await vx::Call().kw("query", q).extra(kwargs).method(store, "retrieve");
class Call {
public:
    Call& arg(nb::handle v) {
        check(nargs_ < kMax);
        args_[nargs_++] = v.ptr();
        return *this;
    }
    Call& kw(Name name, nb::handle v) {
        check(nkw_ < kMax);
        names_[nkw_] = intern(name);
        kwvalues_[nkw_++] = v.ptr();
        return *this;
    }
    Call& extra(nb::handle kwargs) {
        extra_ = kwargs.ptr();
        return *this;
    }
    // callable(...). A pydantic model class called by keywords alone, which
    // keeps pydantic's own construction, has its validator run on them as its
    // __init__ runs it (the same instance, fields and errors), without the
    // interpreted __init__ between: records are most of what modules make.
    nb::object operator()(nb::handle callable) const;
    // self.<name>(...), looked up on the instance at call time (so an override in
    // a host subclass, or an attribute set on the instance, is what runs).
    nb::object method(nb::handle self, Name name) const;
    // super(cls, self).<name>(...), without making the super object or a bound
    // method when the attribute found is a plain function.
    nb::object super_method(nb::handle cls, nb::handle self, Name name) const;

private:
    static constexpr int kMax = 8;
    static void check(bool ok) {
        if (!ok) throw std::length_error("too many arguments for vx::Call");
    }
    PyObject* args_[kMax] = {};
    PyObject* names_[kMax] = {};  // interned, kept for the process
    PyObject* kwvalues_[kMax] = {};
    PyObject* extra_ = nullptr;
    int nargs_ = 0;
    int nkw_ = 0;
};

}  // namespace vx
