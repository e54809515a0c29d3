// Functions of ours: signatures declared once (vx::arg, vx::kwonly, ...), the
// arguments bound to them (vx::Args, read by name), the docstrings built from
// them, and the method type that binds like a Python function.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx {

namespace nb = nanobind;

// One parameter of a signature, as a def would write it: name, kind, default
// and annotation. The annotation is source text ("list[Chunk] | None"),
// resolved in the module's globals only when a tool asks for it, so building a
// signature imports nothing.
//     {"self", vx::arg("query").ann("str"), vx::arg("top_k", nb::none()).ann("int | None"),
//      vx::kwargs("kwargs").ann("Any"), vx::returns("list[Chunk]")}
//
// .doc("...") explains a parameter (or, on returns(), the result) where it is
// declared: the function's __doc__ is its summary followed by an `Args:`
// section (and a `Returns:` one) built from these texts, so help(), editors and
// the stubs all show the same words. One sentence or a few, no trailing layout:
//     vx::arg("rank_constant", 60).ann("int")
//         .doc("Added to each rank before its reciprocal is taken; larger values flatten the "
//              "gap between top and lower ranks. Defaults to 60.")
struct Param {
    // Return is not a parameter: it carries the return annotation of the list.
    enum Kind { Positional, KeywordOnly, VarArgs, VarKwargs, Return };

    Param(const char* n) : name(n) {}  // NOLINT: required positional-or-keyword
    Param(const char* n, Kind k) : name(n), kind(k) {}
    Param& operator=(nb::object d) {
        default_value = std::move(d);
        return *this;
    }
    Param& ann(const char* type) {
        annotation = type;
        return *this;
    }
    Param& doc(const char* text) {
        description = text;
        return *this;
    }

    const char* name;
    Kind kind = Positional;
    nb::object default_value;  // null: required
    const char* annotation = nullptr;
    const char* description = nullptr;  // its entry in the docstring's Args (or Returns) section, read
                                        // when the function is made
};

inline Param arg(const char* name) { return Param(name); }
inline Param kwonly(const char* name) { return Param(name, Param::KeywordOnly); }
inline Param varargs(const char* name) { return Param(name, Param::VarArgs); }
inline Param kwargs(const char* name) { return Param(name, Param::VarKwargs); }
inline Param returns(const char* type) { return Param("return", Param::Return).ann(type); }

// Default values are evaluated once, when the signature is built, and shared by
// every call, as in a Python def.
template <class T>
Param arg(const char* name, T&& default_value) {
    Param p(name);
    p = nb::cast(std::forward<T>(default_value));
    return p;
}
template <class T>
Param kwonly(const char* name, T&& default_value) {
    Param p(name, Param::KeywordOnly);
    p = nb::cast(std::forward<T>(default_value));
    return p;
}

// Arguments bound to a signature, read by the parameter's name:
//     nb::handle query = a["query"];
// *args slots hold a tuple, **kwargs slots a dict. Owns its references (and one
// to the function whose signature names them), so it can be moved into a
// coroutine frame. A name the signature does not declare is a bug of ours and
// raises SystemError.
class Args {
public:
    Args() = default;
    Args(const Param* params, std::size_t n, nb::handle owner) : n_(n), params_(params), owner_(nb::borrow(owner)) {
        if (n > kInline) heap_ = std::make_unique<nb::object[]>(n);
    }
    // A moved-from Args is empty (its slots may have gone with the heap block).
    Args(Args&& o) noexcept
        : n_(std::exchange(o.n_, 0)), params_(o.params_), owner_(std::move(o.owner_)), heap_(std::move(o.heap_)) {
        for (std::size_t i = 0; i < kInline; ++i) inline_[i] = std::move(o.inline_[i]);
    }
    Args& operator=(Args&& o) noexcept {
        n_ = std::exchange(o.n_, 0);
        params_ = o.params_;
        owner_ = std::move(o.owner_);
        heap_ = std::move(o.heap_);
        for (std::size_t i = 0; i < kInline; ++i) inline_[i] = std::move(o.inline_[i]);
        return *this;
    }

    template <std::size_t N>
    nb::object& operator[](const char (&name)[N]) {
        return at(index(name));
    }
    template <std::size_t N>
    const nb::object& operator[](const char (&name)[N]) const {
        return at(index(name));
    }

    // By position: only for the toolkit, which binds and walks the slots.
    std::size_t size() const { return n_; }
    nb::object& at(std::size_t i) { return heap_ ? heap_[i] : inline_[i]; }
    const nb::object& at(std::size_t i) const { return heap_ ? heap_[i] : inline_[i]; }
    const Param& param(std::size_t i) const { return params_[i]; }

    template <class F>
    void visit(F&& f) const {
        if (owner_.is_valid()) f(owner_.ptr());
        for (std::size_t i = 0; i < n_; ++i)
            if (at(i).is_valid()) f(at(i).ptr());
    }
    void clear() {
        for (std::size_t i = 0; i < n_; ++i) at(i).reset();
    }

private:
    std::size_t index(const char* name) const;

    static constexpr std::size_t kInline = 6;
    std::size_t n_ = 0;
    const Param* params_ = nullptr;
    nb::object owner_;
    nb::object inline_[kInline];
    std::unique_ptr<nb::object[]> heap_;
};

class Coro;

using SyncImpl = nb::object (*)(Args& args);
using CoroImpl = Coro (*)(Args args);

// What a function of ours runs: a plain implementation, or a coroutine one
// (calling the function then binds the arguments and returns a coroutine).
struct Impl {
    Impl(SyncImpl f) : sync(f) {}  // NOLINT: a plain implementation
    Impl(CoroImpl f) : coro(f) {}  // NOLINT: a coroutine implementation
    SyncImpl sync = nullptr;
    CoroImpl coro = nullptr;
};

// What a function's or class's __module__ is: a module's name given as text,
// or the __name__ a module holds while its code runs, taken as it is (a def
// takes whatever object its globals hold there).
struct ModuleName {
    ModuleName(const char* text) : value(nb::str(text)) {}    // NOLINT: a module's name
    ModuleName(nb::handle name) : value(nb::borrow(name)) {}  // NOLINT: a module's __name__
    nb::object value;
};

struct FunctionSpec {
    const char* name;
    std::string qualname;  // empty: same as name
    ModuleName module;
    const char* doc = nullptr;  // the summary; the parameters' docs are appended to it
    std::vector<Param> params;
};

// The docstring of a function: `summary`, then `Args:` with one entry per
// parameter that has a .doc() (`name:`, `*args:`, `**kwargs:`), then
// `Returns:` when the return annotation has one; wrapped, Google style.
// Empty when there is neither a summary nor a documented parameter.
std::string compose_doc(const char* summary, const std::vector<Param>& params);

// A callable of our method type. When stored on a class it binds like a Python
// function (the instance fills the first parameter). A coroutine implementation
// makes a coroutine function: calling it binds the arguments and returns a
// coroutine; inspect.iscoroutinefunction() recognises it.
nb::object make_function(FunctionSpec spec, Impl impl);

// A function that holds a value of its own, as a closure holds its cells (a
// factory's arguments, say): the implementation receives it on every call.
// The value lives as long as the function and is visited by the collector.
using ClosureImpl = nb::object (*)(nb::handle closure, Args& args);
nb::object make_function(FunctionSpec spec, ClosureImpl impl, nb::handle closure);

// Typed overload declarations of `implementation` (a function of ours, already
// named and placed), as `@typing.overload` defs written before it declare them:
// typing.get_overloads(implementation) lists them in the order given. Each one
// is a function with its own signature that, like typing's placeholder, raises
// NotImplementedError when called. Repeating the declaration replaces it.
void declare_overloads(nb::handle implementation, std::vector<std::vector<Param>> signatures);

}  // namespace vx
