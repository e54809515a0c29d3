// Classes created from C++ on Python bases (types.new_class): vx::ClassBody,
// make_class, define_class.
#pragma once

#include "interop/functions.hpp"
#include "interop/host.hpp"

#include <string>
#include <vector>

namespace vx {

namespace nb = nanobind;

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

}  // namespace vx
