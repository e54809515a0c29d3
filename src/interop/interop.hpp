// The interop toolkit: what every module of the extension uses to speak to the host.
//
//  - Args / Signature / make_function: C++ callables with Python's argument rules,
//    exposed through one method type that binds like a Python function, carries a
//    __dict__ and a __signature__.
//  - Coro: a C++20 coroutine type whose frames run as true asyncio coroutines.
//  - aio.hpp: what async bodies await with (frames, attempt, async_with,
//    Gather), and the Outcome of what may fail.
//  - make_class: classes created from C++ on Python bases (types.new_class).
//  - raise / raise_from / coded errors, logging, and the module registry.
//
// Rules for code built on it (each one was paid for):
//  1. Coroutine functions take their parameters by value (Args is moved into the frame).
//  2. No co_await inside a catch handler: record what is needed, await after it.
//  3. Frames are created, resumed and destroyed only with the GIL held; the GIL is
//     never released across a co_await.
//  4. Module-level statics are leaked PyObject*, never destroyed after finalization.
//  5. Every host error travels as nb::python_error; anything else thrown is turned
//     into a Python exception at the boundary, never allowed to reach the host.
//  6. A coroutine body keeps the host objects it needs across a co_await in its
//     arguments or in vx::Local variables, which the collector sees; a plain
//     nb::object held across an await hides a reference from it (a cycle through
//     it is never collected). The same holds for a temporary in the awaited
//     expression other than the awaitable itself (`.method(vx::getattr(self,
//     "store"), ...)` keeps the store until the await ends): name it in a Local.
//  7. No conditional (`c ? x : y`) making a host-object temporary inside a
//     co_await expression: g++ 12 destroys that temporary twice. Name it first.
//  8. Module code catches nothing itself: vx::attempt gives the Outcome of an
//     await or of plain code, acted on outside any handler, and vx::recover is
//     the one policy for a failure that must not reach the caller (aio.hpp).
//     Only an entry point the interpreter calls (rule 5) catches, to hand the
//     error over.
#pragma once

#include <nanobind/nanobind.h>

#include "interop/cpython.hpp"  // what depends on the interpreter's version, and the check of it

#include <cmath>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Errors

// Throws the current Python error (which must be set) as a C++ exception.
[[noreturn]] void throw_error_already_set();

// Raises `cls(message)`; with `cause`, as `raise cls(message) from cause`.
[[noreturn]] void raise(nb::handle cls, std::string_view message);
[[noreturn]] void raise_from(nb::handle cls, std::string_view message, nb::handle cause);
// The same with a message built as a host str (see message()).
[[noreturn]] void raise(nb::handle cls, nb::str message);
[[noreturn]] void raise_from(nb::handle cls, nb::str message, nb::handle cause);

// The library's coded errors, as vexo_retrieval.exceptions defined them: bound
// by bind_coded() from that module's top level, as the modules that import
// them bind theirs at load, so a class rebound on it later is not taken up.
enum class Coded { NotImplemented, Runtime, Type, Value };
nb::handle coded(Coded kind);
void bind_coded(nb::handle exceptions_module);

// The one way module code fails: `raise RetrievalValueError(message)`, with
// `from cause` when there is one. Without a message the class's default
// message stands (what abstract hooks raise).
[[noreturn]] void raise(Coded kind);
[[noreturn]] inline void raise(Coded kind, std::string_view message) { raise(coded(kind), message); }
[[noreturn]] inline void raise(Coded kind, nb::str message) { raise(coded(kind), std::move(message)); }
[[noreturn]] inline void raise_from(Coded kind, std::string_view message, nb::handle cause) {
    raise_from(coded(kind), message, cause);
}
[[noreturn]] inline void raise_from(Coded kind, nb::str message, nb::handle cause) {
    raise_from(coded(kind), std::move(message), cause);
}
// `raise exc from cause` for an exception already built (by keywords, say).
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);
// What `raise exc from cause` refuses before raising, as its TypeError: an exc
// that is no exception instance (made by a class the host rebound, say), or a
// cause (when given) that is neither None nor an exception.
void check_raisable(nb::handle exc, nb::handle cause = nb::handle());

// Turns the in-flight C++ exception into the current Python error. Call from a catch(...).
void set_python_error_from_current() noexcept;

// A thread the interpreter ends while it finalizes (one that asks for the GIL
// then: a daemon thread) is ended with pthread_exit, whose unwinding may
// neither be caught for good nor pass a frame that cannot throw, else the
// process aborts. Such a thread is parked for good instead, as the interpreter
// itself does from 3.14 on: the process is exiting. park_if_ended_at_exit()
// parks the calling thread when it is one; park_threads_ended_at_exit() (once,
// at the package's init) does so where the unwinding reaches std::terminate.
void park_if_ended_at_exit() noexcept;
void park_threads_ended_at_exit();

// A call of host code, behind a frame that cannot throw: a thread ended while
// in it (above) stops here, before the frames of ours that hold host objects
// would free them without the GIL.
inline PyObject* call_host(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
inline PyObject* call_host_method(PyObject* name, PyObject* const* args, std::size_t nargsf,
                                  PyObject* kwnames) noexcept {
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
}

// When the current Python error is a StopIteration, replaces it with
// RuntimeError(message) caused by it, as a generator or coroutine does: a stray
// StopIteration must not pass for the end.
void stop_iteration_to_runtime_error(const char* message) noexcept;

// ---------------------------------------------------------------------------
// Small helpers

// A name fixed when the program is built (an attribute, a keyword, a global):
// text the compiler can read, so a string literal or a constexpr array, which
// lives and reads the same for the whole process. Anything else (a
// std::string's c_str(), a const char* parameter, a mutable buffer) does not
// compile; a helper that passes a name on takes a Name itself, and a name
// computed at run time goes as a host str (getattr(obj, nb::handle, fallback)).
//     vx::getattr(obj, "name");  static constexpr vx::Name kHooks[] = {"_a", "_b"};
class Name {
public:
    consteval Name(const char* text) : text_(text) {  // NOLINT: a literal is a name
        // Reading every character here is what refuses text that is not constant.
        std::size_t n = 0;
        while (text[n] != '\0') ++n;
    }
    constexpr const char* c_str() const noexcept { return text_; }

private:
    const char* text_;
};

// The interned str of a name, created once and kept for the process. Keyed
// by the text's address, which a Name fixes for the process: a small table
// answers most look-ups where they are made, since this sits on hot paths.
namespace detail {
struct InternSlot {
    const char* key;
    PyObject* value;
};
inline constexpr std::size_t kInternSlots = 1024;
extern InternSlot intern_slots[kInternSlots];
inline std::size_t intern_slot(const char* text) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(text) * 0x9E3779B97F4A7C15ULL) >> 54);
}
PyObject* intern_slow(const char* text);
}  // namespace detail
inline PyObject* intern(Name name) {
    const char* s = name.c_str();
    const detail::InternSlot& slot = detail::intern_slots[detail::intern_slot(s)];
    return slot.key == s ? slot.value : detail::intern_slow(s);
}

// getattr(obj, name) with an interned name.
inline nb::object getattr(nb::handle obj, Name name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), intern(name));
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

// setattr(obj, name, value) with an interned name.
inline void setattr(nb::handle obj, Name name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), intern(name), value.ptr()) < 0) throw_error_already_set();
}

// The dict in which obj keeps its attributes (obj.__dict__, made on first
// use), or a null object when its class gives its instances none.
nb::object instance_dict(nb::handle obj);

// getattr(obj, name) for an attribute that instances keep in their dict (a
// model's fields, an object's own state), read from the dict directly while
// the class certainly leaves the name to the instance: object's own
// __getattribute__, and nothing in the class's __mro__ that takes the name
// before the instance (a data descriptor). That is checked once per class and
// version of it (the interpreter renews the version when the class or a base
// changes) when the class holds nothing under the name, and on every read when
// it holds something (which may become a data descriptor while the class
// stays as it is); in any other case, or when the dict lacks the name, it is
// an ordinary getattr, with its errors or the fallback.
//     static vx::InstanceAttr rule_operator("operator");
//     nb::object op = rule_operator(field_rule);
class InstanceAttr {
public:
    explicit InstanceAttr(Name name) : name_(name) {}
    nb::object operator()(nb::handle obj) { return read(obj, nb::handle()); }
    // The same with getattr's fallback for an absent attribute.
    nb::object operator()(nb::handle obj, nb::handle fallback) { return read(obj, fallback); }

private:
    nb::object read(nb::handle obj, nb::handle fallback);
    Name name_;
    PyTypeObject* type_ = nullptr;  // the class last found to leave the name to its instances
    unsigned int version_ = 0;      // at this version of it
};

// getattr(obj, name, fallback): the attribute, or `fallback` when obj has none
// (only an AttributeError counts as absence; any other error is raised).
nb::object getattr(nb::handle obj, Name name, nb::handle fallback);
// The same with a name computed at run time (a str).
nb::object getattr(nb::handle obj, nb::handle name, nb::handle fallback);

// Imports a module (through the host's import system, whatever `__import__`
// the calling frame's built-ins hold).
nb::object import(const char* name);

// A built-in of the interpreter's own `builtins` module, taken once per name:
// neither a frame's `__builtins__` nor a later rebinding of `builtins.<name>`
// changes what the library calls.
nb::handle builtin(Name name);

// `from module import name`: a missing name is the interpreter's ImportError
// ("cannot import name ..."), as a from-import gives it.
nb::object import_from(const char* module, Name name);

// A message template: its text with `{}` where each value goes, in order, as
// an f-string places `{value}` (`{{` and `}}` stand for braces); values are
// formatted by the host (format(value, "")) and stay host strings throughout,
// so nothing is lost for text UTF-8 cannot carry. How many
// values it takes is checked when the program is built, so a template kept
// apart from its use (each subsystem's texts sit in one header) cannot
// disagree with the call that fills it:
//     inline constexpr char kTooMany[] = "{} chunks, at most {} allowed";
//     vx::raise(vx::Coded::Value, vx::message(kTooMany, nb::int_(n), limit));
template <std::size_t N>
class Template {
public:
    consteval Template(const char* text) : text_(text) {  // NOLINT: a literal is a template
        std::size_t holes = 0;
        for (std::size_t i = 0; text[i] != '\0'; ++i) {
            const char c = text[i], next = text[i + 1];
            if ((c == '{' && next == '{') || (c == '}' && next == '}')) {
                ++i;
            } else if (c == '{' && next == '}') {
                ++holes;
                ++i;
            } else if (c == '{' || c == '}') {
                a_brace_is_neither_a_hole_nor_doubled();
            }
        }
        if (holes != N) the_template_takes_another_count_of_values();
    }
    constexpr const char* c_str() const noexcept { return text_; }

private:
    // Not constexpr: reaching either while the template is checked fails the build.
    static void a_brace_is_neither_a_hole_nor_doubled();
    static void the_template_takes_another_count_of_values();
    const char* text_;
};
// The text of a checked template with its n values formatted in.
nb::str fill(const char* text, const nb::handle* values, std::size_t n);
template <class... V>
nb::str message(std::type_identity_t<Template<sizeof...(V)>> text, const V&... values) {
    const nb::handle held[sizeof...(V) + 1] = {nb::handle(values)...};
    return fill(text.c_str(), held, sizeof...(V));
}

// The host's operations, raising its errors as C++ exceptions.
inline bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}
// `key in container` (exact dicts directly).
inline bool contains(nb::handle container, nb::handle key) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}
// isinstance(obj, cls): the host's test, a metaclass's __instancecheck__ included
// (cls may also be a tuple of classes).
inline bool isinstance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}
// a <op> b, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_error_already_set();
    return r == 1;
}
// obj != obj asked of the value itself, past the identity shortcut of
// compare(): true for a NaN of any kind (a float, a numpy scalar, a Decimal).
inline bool unequal_to_itself(nb::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return std::isnan(PyFloat_AS_DOUBLE(obj.ptr()));
    PyObject* r = PyObject_RichCompare(obj.ptr(), obj.ptr(), Py_NE);
    if (!r) throw_error_already_set();
    return truthy(nb::steal(r));
}
// Whether obj is an iterator (it has __next__): one pass over it spends it.
inline bool is_iterator(nb::handle obj) { return PyIter_Check(obj.ptr()); }
inline Py_ssize_t len(nb::handle v) {
    Py_ssize_t n = PyObject_Size(v.ptr());
    if (n < 0) throw_error_already_set();
    return n;
}
inline nb::object getitem(nb::handle container, nb::handle key) {
    PyObject* r = PyObject_GetItem(container.ptr(), key.ptr());
    if (!r) throw_error_already_set();
    return nb::steal(r);
}
inline nb::object call1(nb::handle callable, nb::handle arg) {
    PyObject* args[2] = {nullptr, arg.ptr()};
    PyObject* r = call_host(callable.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw_error_already_set();
    return nb::steal(r);
}
// callable(a, b), for hot loops that call one function with two arguments.
inline nb::object call2(nb::handle callable, nb::handle a, nb::handle b) {
    PyObject* args[2] = {a.ptr(), b.ptr()};
    PyObject* r = call_host(callable.ptr(), args, 2, nullptr);
    if (!r) throw_error_already_set();
    return nb::steal(r);
}
// seq[start:stop], None for an open end: the host's slice rules and errors
// (a negative end counts from the back; a bad index is its TypeError).
inline nb::object slice(nb::handle seq, nb::handle start, nb::handle stop) {
    return getitem(seq, nb::slice(start, stop, nb::none()));
}
// mapping.get(key, fallback): exact dicts are read directly, anything else
// through its own `get`.
nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback);
// dict.pop(key, None).
nb::object pop(nb::handle dict, nb::handle key);
// What `**value` hands to a call, as a dict for Call::extra: a dict itself,
// another mapping copied through its keys() and lookups; anything else is the
// interpreter's TypeError ("argument after ** must be a mapping, not int").
nb::dict kwargs_of(nb::handle value);
// format(value, spec), as "{value:spec}" formats it.
nb::str format(nb::handle value, const char* spec);
// operator.index(value): the int an integer-like value stands for.
nb::int_ index(nb::handle value);
// The value of an exact int when it fits a long long; nothing for any other
// value (never raises, runs no host code).
std::optional<long long> small_int(nb::handle value);
// `a, b, ... = value`: exactly n items, with the interpreter's errors otherwise.
std::vector<nb::object> unpack(nb::handle value, std::size_t n);
// A new list of the items of a C++ range of host objects (objects, handles or
// PyObject*), in order: a vector, or a view that picks them
// (`vx::to_list(order | std::views::transform(pick))`). Producing an item must
// run no host code: the list is not complete until the last one is in.
template <class R>
    requires std::ranges::sized_range<R> && (!std::is_convertible_v<R&&, nb::handle>)
nb::list to_list(R&& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(std::ranges::size(items)));
    if (!list) throw_error_already_set();
    Py_ssize_t i = 0;
    for (auto&& item : items) PyList_SET_ITEM(list, i++, Py_NewRef(nb::handle(item).ptr()));
    return nb::steal<nb::list>(list);
}
// text[begin:begin + n] of an exact str, in code points (in range).
nb::str substring(nb::handle text, std::size_t begin, std::size_t n);
// text.find(sub, start, end) of a str: the first index at which `sub` lies
// wholly within [start, end), or -1.
Py_ssize_t find(nb::handle text, nb::handle sub, Py_ssize_t start, Py_ssize_t end);
// A new empty dict, list or set. nanobind's nb::dict(), nb::list() and
// nb::set() keep a failed allocation as a null object, which the next use
// dereferences; these raise the host's MemoryError instead.
nb::dict new_dict();
nb::list new_list();
nb::set new_set();
// A new, not yet filled str of `size` code points, none above `maxchar`; its
// data is written in place before it is shared.
nb::str new_str(std::size_t size, Py_UCS4 maxchar);
// The code points of a str (a subclass too), appended to `out`, one each.
void append_code_points(nb::handle text, std::u32string& out);
// A new str of the code points, stored in the narrowest width that holds them.
nb::str str_from_code_points(std::u32string_view text);
// A new str of code units of one width (Py_UCS1, Py_UCS2 or Py_UCS4), a code
// point each, as PyUnicode_DATA of a str of that kind holds them.
template <class C>
nb::str str_from_units(const C* data, std::size_t n);
// Whether a str holds a code point besides white space, the code points
// str.strip() trims (Py_UNICODE_ISSPACE), read in place.
bool has_non_space(nb::handle str);
// not value.strip(): an exact str is read in place, anything else (a str
// subclass included) asked through its own strip().
bool strips_to_nothing(nb::handle value);
// text.replace(old, new): str's own replacement for a str, else the object's
// own `replace` method; the host's errors either way.
nb::object replace(nb::handle text, nb::handle old, nb::handle new_text);
// text with each occurrence of `secret` replaced by `mask`, when the secret is
// a str holding something besides whitespace (a blank one would mask every
// gap) and text holds it; otherwise text itself.
nb::object masked(nb::handle text, nb::handle secret, nb::handle mask);
// The UTF-8 text of a str, as C++ keeps a name; the host's UnicodeEncodeError
// for text that has none (a lone surrogate).
std::string utf8(nb::handle text);
// list(iterable): a new list of the items, in order.
nb::list to_list(nb::handle iterable);
// dict(mapping) of a dict: a new dict of its items (a shallow copy).
nb::dict copy_dict(nb::handle dict);
// a / b with the host's numbers and errors (ZeroDivisionError, TypeError, ...).
nb::object true_divide(nb::handle a, nb::handle b);

// The bytes of an object that exposes a buffer, held while this lives.
class Buffer {
public:
    explicit Buffer(nb::handle obj);
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string_view bytes() const {
        return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_;
};

// A module-level reference kept for the process (never released, so nothing is
// destroyed after finalization): the classes and functions a module keeps.
class Kept {
public:
    Kept& operator=(nb::handle h) {
        Py_XSETREF(p_, Py_XNewRef(h.ptr()));
        return *this;
    }
    nb::handle get() const { return p_; }
    operator nb::handle() const { return p_; }  // NOLINT: used as the object
    PyObject* ptr() const { return p_; }

private:
    PyObject* p_ = nullptr;
};

// A module's globals, read at call time as a def reads its globals (so a name
// rebound on the module is honoured). Kept for the process.
class Globals {
public:
    void bind(nb::module_& m) { Py_XSETREF(dict_, Py_NewRef(PyModule_GetDict(m.ptr()))); }
    nb::object operator[](Name name) const;

private:
    PyObject* dict_ = nullptr;
};

// manager().get_logger(name): `manager` is the core library's LoggerManager as
// the calling module reads it now (globals["LoggerManager"]), so a name rebound
// on the module is honoured, and only while it is.
nb::object get_logger(nb::handle manager, nb::handle name);
nb::object get_logger(nb::handle manager, const char* name);
// self._logger = manager().get_logger(type(self).__name__): the logger named
// after the instance's concrete class, kept on it and returned.
nb::object keep_class_logger(nb::handle self, nb::handle manager);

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

namespace detail {

// Walks an iterable as for_each describes until stop(item) is true; whether
// it stopped. `exact` tells whether it was an exact list or tuple.
template <class Stop>
bool walk_until(nb::handle iterable, Stop&& stop, bool& exact) {
    PyObject* seq = iterable.ptr();
    exact = PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
    if (exact) {
        nb::object hold = nb::borrow(seq);
        bool list = PyList_CheckExact(seq);
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)); ++i) {
            nb::object item = nb::borrow(list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            if (stop(item)) return true;
        }
        return false;
    }
    PyObject* it = PyObject_GetIter(seq);
    if (!it) throw_error_already_set();
    nb::object iter = nb::steal(it);
    while (PyObject* raw = PyIter_Next(it)) {
        nb::object item = nb::steal(raw);
        if (stop(item)) return true;
    }
    if (PyErr_Occurred()) throw_error_already_set();
    return false;
}

}  // namespace detail

// Calls f(item) for each item of an iterable, the way a for loop would. Lists
// and tuples are walked by index (re-reading a list's length at each step, since
// f may run host code that changes it); each item is held while f runs.
// Returns true when the iterable was an exact list or tuple, so that walking it
// again gives the same items unless it was changed.
template <class F>
bool for_each(nb::handle iterable, F&& f) {
    bool exact = false;
    detail::walk_until(
        iterable,
        [&](nb::object& item) {
            f(item);
            return false;
        },
        exact);
    return exact;
}

// Whether pred(item) holds for some item of an iterable, walked as for_each
// walks it: like any(), it takes no item after the first that holds.
template <class P>
bool any_of(nb::handle iterable, P&& pred) {
    bool exact = false;
    return detail::walk_until(iterable, [&](nb::object& item) { return static_cast<bool>(pred(item)); }, exact);
}

// The items of an iterable, held, in order (walked as for_each walks it).
inline std::vector<nb::object> to_vector(nb::handle iterable) {
    std::vector<nb::object> out;
    for_each(iterable, [&](nb::handle item) { out.push_back(nb::borrow(item)); });
    return out;
}

// ---------------------------------------------------------------------------
// Calls with Python's call-site rules

// A call under construction: positional arguments, named keyword arguments,
// then a mapping of extra keyword arguments (**kwargs, copied as ** copies it,
// so host code the call runs cannot free what it hands on), made with the call-site
// rules of the interpreter: a name given twice raises its TypeError ("...
// got multiple values for keyword argument ...") before anything is called.
// Built by chaining, so that it works inside coroutine bodies, where g++ 12
// cannot hold braced initializer lists.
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

// Calls f(key, value) for each entry of mapping.items(), the way
// `for key, value in mapping.items()` would: the mapping's own items() (a
// subclass's replacement included), each entry unpacked into exactly two, both
// held while f runs.
template <class F>
void for_each_item(nb::handle mapping, F&& f) {
    for_each(Call().method(mapping, "items"), [&](nb::handle entry) {
        std::vector<nb::object> pair = unpack(entry, 2);
        f(pair[0], pair[1]);
    });
}

// ---------------------------------------------------------------------------
// Logging

enum class Level { Debug, Info, Warning, Error };

// logger.<level>(message): the level's method looked up on the logger at the
// call, so anything with debug/info/warning/error methods serves.
//     vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, nb::str("Empty query"));
void log(nb::handle logger, Level level, nb::handle message);
// logger.<level>(...) with the arguments of `call`: a message and its %-style
// arguments (formatted by the logger), or extra= fields.
//     vx::log(logger, vx::Level::Error, vx::Call().arg(nb::str("failed: %s")).arg(error));
void log(nb::handle logger, Level level, const Call& call);

// ---------------------------------------------------------------------------
// Signatures and bound arguments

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

// ---------------------------------------------------------------------------
// Coroutines

class Local;

class Coro {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    // Awaiting any Python awaitable from inside a frame.
    struct Awaiter {
        promise_type* promise;
        PyObject* iter;  // owned until handed to the promise
        bool await_ready() const noexcept { return false; }
        bool await_suspend(handle_type) noexcept;
        nb::object await_resume();
    };

    struct promise_type {
        nb::object result;
        std::exception_ptr error;
        PyObject* inner = nullptr;       // the awaited iterator while suspended (owned)
        PyObject* yielded = nullptr;     // value to hand to the event loop (owned)
        PyObject* sent_value = nullptr;  // result for the pending await_resume (owned)
        PyObject* sent_error = nullptr;  // exception for the pending await_resume (owned)
        // What the collector visits besides: the frame's own arguments (the Args
        // of a CoroImpl, or the nb::object parameters of any other frame) and
        // its live vx::Local variables.
        static constexpr int kParams = 4;
        Args* args = nullptr;
        nb::object* params[kParams] = {};
        Local* locals = nullptr;

        promise_type() noexcept = default;
        // Given the frame's copies of the coroutine's parameters.
        template <class... P>
        explicit promise_type(P&... frame_params) noexcept {
            (note(frame_params), ...);
        }
        void note(Args& a) noexcept { args = &a; }
        void note(nb::object& o) noexcept {
            for (nb::object*& slot : params)
                if (!slot) {
                    slot = &o;
                    return;
                }
        }
        template <class T>
        void note(T& p) noexcept {
            if constexpr (std::is_base_of_v<nb::object, T>) note(static_cast<nb::object&>(p));
        }
        ~promise_type();
        Coro get_return_object() noexcept { return Coro(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object v) noexcept { result = std::move(v); }
        void unhandled_exception() noexcept {
            park_if_ended_at_exit();
            error = std::current_exception();
        }
        Awaiter await_transform(nb::handle awaitable);
        Awaiter await_transform(const nb::object& awaitable) { return await_transform(nb::handle(awaitable)); }
        // A temporary awaitable is taken over, so the frame holds it only as the awaited iterator.
        Awaiter await_transform(nb::object&& awaitable);
        // The toolkit's own awaitables (a frame, vx::attempt, ...) bring
        // their awaiter as a member, declared where each is defined.
        template <class T>
            requires(!std::is_convertible_v<T&&, nb::handle>) &&
                    requires(promise_type& p, T&& t) { std::forward<T>(t).awaiter(p); }
        auto await_transform(T&& t) {
            return std::forward<T>(t).awaiter(*this);
        }
    };

    // Awaited from a frame: the frame runs as a coroutine of its own (named
    // "<frame>") under the awaiting one. Consumes the frame.
    Awaiter awaiter(promise_type& p) &&;
    Awaiter awaiter(promise_type& p) & { return std::move(*this).awaiter(p); }

    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro& operator=(Coro&&) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    handle_type release() noexcept { return std::exchange(h_, {}); }

private:
    explicit Coro(handle_type h) noexcept : h_(h) {}
    handle_type h_;
};

// A host reference that a coroutine frame keeps across its awaits. Made while a
// frame runs, it is listed with that frame, so the coroutine's traversal shows
// it to the collector (a cycle through it is collected). Elsewhere it is a
// plain owned reference.
class Local {
public:
    Local() noexcept { attach(); }
    Local(nb::object value) noexcept : ptr_(value.release().ptr()) { attach(); }  // NOLINT: as nb::object
    // A copy or a move is listed with the frame running where it is made.
    Local(const Local& o) noexcept : ptr_(Py_XNewRef(o.ptr_)) { attach(); }
    Local(Local&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) { attach(); }
    ~Local() {
        detach();
        Py_XDECREF(ptr_);
    }
    Local& operator=(nb::object value) noexcept {
        PyObject* old = std::exchange(ptr_, value.release().ptr());
        Py_XDECREF(old);
        return *this;
    }
    Local& operator=(const Local& o) noexcept { return *this = nb::borrow(o.ptr_); }
    Local& operator=(Local&& o) noexcept {
        if (this != &o) *this = nb::steal(std::exchange(o.ptr_, nullptr));
        return *this;
    }

    PyObject* ptr() const noexcept { return ptr_; }
    nb::handle handle() const noexcept { return ptr_; }
    operator nb::handle() const noexcept { return ptr_; }  // NOLINT: used where a handle is
    nb::object object() const { return nb::borrow(ptr_); }
    bool is_valid() const noexcept { return ptr_ != nullptr; }
    bool is_none() const noexcept { return ptr_ == Py_None; }

private:
    friend int visit_locals(const Coro::promise_type& p, visitproc visit, void* arg);
    friend struct Coro::promise_type;
    void attach() noexcept;
    void detach() noexcept;

    PyObject* ptr_ = nullptr;
    Coro::promise_type* owner_ = nullptr;
    Local* next_ = nullptr;
    Local** prev_next_ = nullptr;
};

// The iterator that `await o` drives (a new reference), or null with the
// TypeError or RuntimeError that `await` gives.
PyObject* awaitable_iter(PyObject* o);

// Where a failure of a frame's teardown (an __aexit__ run as the frame is
// destroyed) goes while close() destroys it: the first one, for close() to
// raise; null when nobody waits for it (it is reported as unraisable then).
extern thread_local PyObject** close_failure;

// Whether this thread's C stack is too nearly spent to enter another level of
// our code that may call back into the host (a reserve is kept for unwinding).
bool stack_exhausted() noexcept;
// stack_exhausted(), with RecursionError set when it is: for an entry point of
// ours that the host calls and that fails by returning null.
bool out_of_stack() noexcept;

// The interpreter's C recursion budget, in its units, that one level of our
// own nesting spends: driving a coroutine, or tearing down one of our objects
// that holds the next (beside the unit the trashcan spends itself).
// Measured: a level of nested retrievers takes about 320 bytes of stack, about
// 2.5 KiB when instrumented by the address sanitizer; the budget of 10,000
// units then stays under 600 KiB, within a thread of 1 MiB. A build without
// optimisation (a debug build) takes as much as the instrumented one.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
inline constexpr int kUnitsPerLevel = 40;
#else
inline constexpr int kUnitsPerLevel = 6;
#endif

// Wraps a frame into the host's coroutine object (takes ownership of the frame).
nb::object make_coroutine(Coro coro, nb::handle name, nb::handle qualname);
// The same for a frame made and awaited from C++: named "<frame>".
nb::object make_coroutine(Coro coro);

// ---------------------------------------------------------------------------
// Lazy iterators

// next(iterator): the next item, or an empty object when the iterator is done.
nb::object next(nb::handle iterator);

// A lazy iterator of ours, as a generator function's result behaves: each
// next() calls step(state), which gives the next item, or an empty object at
// the end. `state` is a host object of the caller's (a list, say) that the
// iterator holds and shows to the collector; step may change its items.
// Nothing runs before the first next(); a next() while a step runs (from the
// step's own host code, or from another thread meanwhile) is refused with
// ValueError("generator already executing"); after the end or an error the
// iterator stays exhausted. Its close() ends it as a generator's does: the
// state is let go at once and later steps find it exhausted.
using IterStep = nb::object (*)(nb::handle state);
nb::object make_iterator(nb::handle state, IterStep step);

// ---------------------------------------------------------------------------
// C++ values kept by host objects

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

// ---------------------------------------------------------------------------
// Classes on Python bases

// Builds a namespace for a class: functions defined through it get the class's
// qualified name and module.
class ClassBody {
public:
    ClassBody(const char* module, std::string qualname, const char* doc = nullptr);
    // The class of module `m`: its __module__ is the module's __name__, as it
    // is while the module's code runs, as a class statement's is.
    ClassBody(nb::module_& m, std::string qualname, const char* doc = nullptr);

    nb::dict& ns() { return ns_; }
    const std::string& qualname() const { return qualname_; }

    ClassBody& attr(const char* name, nb::handle value);
    ClassBody& def(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr);
    ClassBody& def_static(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr);
    // Replaces what the body holds under `name` by decorator(it), as a
    // decorator line above a def does.
    ClassBody& decorate(const char* name, nb::handle decorator);
    // A property whose getter, a function of ours, returns `type`; with a
    // setter, one taking `value: value_type`.
    ClassBody& property(const char* name, const char* type, SyncImpl getter, const char* doc = nullptr);
    ClassBody& property(const char* name, const char* type, SyncImpl getter, const char* value_type, SyncImpl setter,
                        const char* doc = nullptr);
    nb::object function(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr);
    // An annotated class attribute (`name: type` in a class body).
    ClassBody& annotate(const char* name, const char* type);
    // The same with a name computed at run time, and a type as text (a str) or a type object.
    ClassBody& annotate(nb::handle name, nb::handle type);

private:
    ClassBody(ModuleName module, std::string qualname, const char* doc);

    nb::object module_;  // the class's __module__
    std::string qualname_;
    nb::dict ns_ = vx::new_dict();
};

// types.new_class(name, bases, kwds) with the body's namespace; __module__ and
// __qualname__ come from the body.
nb::object make_class(ClassBody& body, nb::tuple bases, nb::dict kwds = vx::new_dict());

// make_class, bound on `m` under the class's name, as a class statement in the
// module's top level binds it.
nb::object define_class(nb::module_& m, ClassBody& body, nb::tuple bases, nb::dict kwds = vx::new_dict());

// ---------------------------------------------------------------------------
// Modules

using ModuleInit = void (*)(nb::module_ m);

struct ModuleEntry {
    const char* name;
    bool is_package;
    ModuleInit init;
};

// Whether a module of the tree is a package (has submodules) or a plain module.
enum class ModuleKind { Module, Package };

// Registers a module of the tree; the finder creates it on first import.
struct RegisterModule {
    RegisterModule(const char* name, ModuleKind kind, ModuleInit init);
};

// Installs the finder for every registered module below `root` (once per process).
void install_module_finder(nb::module_ root);

// `from <module> import <names>` in a module's top level: binds each name on `m`.
void reexport(nb::module_& m, const char* module, std::initializer_list<Name> names);
// reexport, and each name appended to m.__all__ (a list made by the first
// call; a name it already lists stays once): a package lists what it
// re-exports, in the order of its calls.
void reexport_all(nb::module_& m, const char* module, std::initializer_list<Name> names);
// `if TYPE_CHECKING: from <module> import <names>`: names the module's
// annotations use, from a package it must not import when it loads (an
// optional one). Nothing is imported or bound; the stubs import them.
void import_for_typing(nb::module_& m, const char* module, std::initializer_list<const char*> names);
// What reexport and import_for_typing recorded for the module `name`, as
// (name, module, type_only) tuples in order: the imports its stub writes.
nb::list recorded_imports(const char* name);
// m.__all__ = [names...]
void set_all(nb::module_& m, std::initializer_list<const char*> names);
// `name = TypeVar("name"[, bound=bound])` in a module's top level. Made here,
// the type variable would name the import machinery as its module: it names
// `m`, so it and the generic aliases built on it pickle by reference.
nb::object type_var(nb::module_& m, Name name, nb::handle bound = nb::handle());
// `name: type` in a module's top level: the annotation, as source text, in m.__annotations__.
void annotate(nb::module_& m, const char* name, const char* type);

// A module function (not bound to an instance) defined on `m`; its __module__
// is the module's __name__ as it is while the module's code runs, as a def's is.
nb::object def(nb::module_& m, const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr);

}  // namespace vx

#include "interop/aio.hpp"
#include "interop/models.hpp"

#define VX_CAT2(a, b) a##b
#define VX_CAT(a, b) VX_CAT2(a, b)
#define VX_REGISTER_MODULE(dotted_name, kind)                                                         \
    static void VX_CAT(vx_module_init_, __LINE__)(::nanobind::module_ m);                             \
    static ::vx::RegisterModule VX_CAT(vx_module_reg_, __LINE__)(dotted_name, kind,                   \
                                                                 &VX_CAT(vx_module_init_, __LINE__)); \
    static void VX_CAT(vx_module_init_, __LINE__)([[maybe_unused]] ::nanobind::module_ m)
// VX_MODULE("pkg.mod") { ... the module's top level, using `m` ... }
#define VX_MODULE(dotted_name) VX_REGISTER_MODULE(dotted_name, ::vx::ModuleKind::Module)
// VX_PACKAGE("pkg") { ... the package's __init__, using `m` ... }
#define VX_PACKAGE(dotted_name) VX_REGISTER_MODULE(dotted_name, ::vx::ModuleKind::Package)
