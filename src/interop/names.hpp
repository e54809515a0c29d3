// Names fixed when the program is built (vx::Name), their interned strs, and
// what reads by them: attributes (getattr, setattr, InstanceAttr), modules and
// the interpreter's built-ins.
#pragma once

#include "interop/errors.hpp"

#include <cstddef>
#include <cstdint>

namespace vx {

namespace nb = nanobind;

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

}  // namespace vx
