// The module tree of the one extension: a meta-path finder and loader of our
// own answer the registered names, so importlib runs parent initialisers first,
// runs each module's top level once, and forgets a module whose init failed
// (the next import tries again).
#include <map>
#include <string>

#include "interop/interop.hpp"

namespace vx {

namespace {

std::map<std::string, ModuleEntry>& registry() {
    static std::map<std::string, ModuleEntry> modules;
    return modules;
}

// What each module imported from where (by reexport or import_for_typing), so
// that its stub imports the same names from the same modules.
struct ImportRecord {
    std::string name;
    std::string module;
    bool type_only;
};

std::map<std::string, std::vector<ImportRecord>>& import_records() {
    static std::map<std::string, std::vector<ImportRecord>> records;
    return records;
}

void record_import(nb::module_& m, const char* module, const char* name, bool type_only) {
    std::string importer = nb::str(vx::getattr(m, "__name__")).c_str();
    import_records()[importer].push_back({name, module, type_only});
}

const ModuleEntry* lookup(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return nullptr;
    }
    auto it = registry().find(std::string(s, static_cast<std::size_t>(n)));
    return it == registry().end() ? nullptr : &it->second;
}

nb::object find_spec(Args& a) {
    nb::handle fullname = a["fullname"];
    const ModuleEntry* e = lookup(fullname);
    if (!e) return nb::none();
    nb::object spec_cls = vx::getattr(import("importlib.machinery"), "ModuleSpec");
    // The finder is its own loader.
    return Call().arg(fullname).arg(a["self"]).kw("is_package", nb::bool_(e->is_package))(spec_cls);
}

nb::object create_module(Args&) { return nb::none(); }  // the default module object

nb::object exec_module(Args& a) {
    nb::handle module = a["module"];
    const ModuleEntry* e = lookup(vx::getattr(module, "__name__"));
    if (!e) {
        PyErr_SetString(PyExc_ImportError, "module is not part of vexo_retrieval");
        throw nb::python_error();
    }
    import_records().erase(e->name);  // a retried init records its imports again
    e->init(nb::borrow<nb::module_>(module));
    return nb::none();
}

// The tree's modules, as (name, is_package) pairs.
nb::object module_names(Args&) {
    nb::list out;
    for (const auto& [name, entry] : registry()) out.append(nb::make_tuple(nb::str(name.c_str()), nb::bool_(entry.is_package)));
    return out;
}

nb::object module_imports(Args& a) { return recorded_imports(nb::str(a["fullname"]).c_str()); }

}  // namespace

RegisterModule::RegisterModule(const char* name, bool is_package, ModuleInit init) {
    registry().emplace(name, ModuleEntry{name, is_package, init});
}

void install_module_finder(nb::module_ root) {
    // The root is a package whose children only our finder knows.
    root.attr("__path__") = nb::list();
    root.attr("__package__") = vx::getattr(root, "__name__");
    nb::object sys = import("sys");
    nb::list meta_path = nb::borrow<nb::list>(vx::getattr(sys, "meta_path"));
    for (nb::handle f : meta_path)
        if (nb::hasattr(f, "_vexo_retrieval_finder")) return;  // a retried root init
    ClassBody body("vexo_retrieval", "_ModuleFinder");
    body.def("find_spec", {"self", "fullname", arg("path", nb::none()), arg("target", nb::none())}, find_spec)
        .def("create_module", {"self", "spec"}, create_module)
        .def("exec_module", {"self", "module"}, exec_module)
        .def("_module_names", {"self"}, module_names)
        .def("_imports", {"self", "fullname"}, module_imports)
        .attr("_vexo_retrieval_finder", nb::bool_(true));
    nb::object cls = make_class(body, nb::make_tuple(), nb::dict());
    meta_path.insert(0, cls());
}

void reexport(nb::module_& m, const char* module, std::initializer_list<Name> names) {
    for (Name name : names) {
        m.attr(name.c_str()) = import_from(module, name);
        record_import(m, module, name.c_str(), false);
    }
}

nb::list recorded_imports(const char* name) {
    nb::list out;
    auto it = import_records().find(name);
    if (it == import_records().end()) return out;
    for (const ImportRecord& r : it->second)
        out.append(nb::make_tuple(nb::str(r.name.c_str()), nb::str(r.module.c_str()), nb::bool_(r.type_only)));
    return out;
}

void import_for_typing(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) record_import(m, module, name, true);
}

void annotate(nb::module_& m, const char* name, const char* type) {
    nb::object found = vx::getattr(m, "__annotations__", nb::none());
    if (!nb::isinstance<nb::dict>(found)) {
        found = nb::dict();
        vx::setattr(m, "__annotations__", found);
    }
    nb::borrow<nb::dict>(found)[name] = nb::str(type);
}

void set_all(nb::module_& m, std::initializer_list<const char*> names) {
    nb::list all;
    for (const char* name : names) all.append(nb::str(name));
    m.attr("__all__") = all;
}

}  // namespace vx
