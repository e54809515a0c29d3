// The module tree of the one extension: the registry the finder builds modules
// from (VX_MODULE, VX_PACKAGE), and what a module's top level writes (reexport,
// set_all, type variables, annotations, module functions).
#pragma once

#include "interop/functions.hpp"
#include "interop/names.hpp"

#include <initializer_list>
#include <vector>

namespace vx {

namespace nb = nanobind;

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
// `from <module> import <name> as <bound>`: binds the module's `name` on `m`
// as `bound`.
void reexport_as(nb::module_& m, const char* module, Name name, Name bound);
// `if TYPE_CHECKING: from <module> import <names>`: names the module's
// annotations use, from a package it must not import when it loads (an
// optional one). Nothing is imported or bound; the stubs import them.
void import_for_typing(nb::module_& m, const char* module, std::initializer_list<const char*> names);
// What reexport and import_for_typing recorded for the module `name`, as
// (name, module, type_only) tuples in order: the imports its stub writes.
nb::list recorded_imports(const char* name);
// Of those, the names bound under another name (reexport_as), as a dict
// {bound: the module's own name}: its stub imports them `as` that name.
nb::dict recorded_aliases(const char* name);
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
