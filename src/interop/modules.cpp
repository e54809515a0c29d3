// The module tree of the one extension: a meta-path finder and loader of our
// own answer the registered names, so importlib runs parent initialisers first,
// runs each module's top level once, and forgets a module whose init failed
// (the next import tries again).
//
// Each package's __path__ holds one entry naming its place inside the extension
// file (`<file>/vexo_retrieval/retriever`, as an archive's packages are named),
// and a path hook of ours answers those entries with a finder that lists the
// package's modules from the registry: pkgutil.iter_modules, walk_packages and
// pydoc see the tree as they see packages on disk, and listing imports nothing.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "interop/interop.hpp"

namespace vx {

namespace {

std::map<std::string, ModuleEntry>& registry() {
    static std::map<std::string, ModuleEntry> modules;
    return modules;
}

// What each module imported from where (by reexport, reexport_as or
// import_for_typing), so that its stub imports the same names from the same
// modules. `original` is the module's own name for it when it is bound under
// another (`from module import original as name`), else empty.
struct ImportRecord {
    std::string name;
    std::string module;
    bool type_only;
    std::string original;
};

std::map<std::string, std::vector<ImportRecord>>& import_records() {
    static std::map<std::string, std::vector<ImportRecord>> records;
    return records;
}

// The text of a str; none for another object or one that is not valid UTF-8.
std::optional<std::string> text_of(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(n));
}

// Filed under the module's __name__; a module renamed to what no stub can be
// named after (not a str, or no UTF-8) imports as it would without a record.
void record_import(nb::module_& m, const char* module, const char* name, bool type_only, const char* original = "") {
    std::optional<std::string> importer = text_of(vx::getattr(m, "__name__"));
    if (importer) import_records()[*importer].push_back({name, module, type_only, original});
}

// The root package's name, and the extension's file (as the host spells it,
// kept for the process) that path entries start with.
std::string root_name;
PyObject* root_file = nullptr;

// The finder on sys.meta_path, the loader of every module of the tree (kept
// for the process).
PyObject* meta_finder = nullptr;

// A package's __path__: its one entry, `<file>/a/b` for package a.b.
nb::list search_path(std::string package) {
    std::replace(package.begin(), package.end(), '.', '/');
    PyObject* entry = PyUnicode_FromFormat("%U/%s", root_file, package.c_str());
    if (!entry) throw_error_already_set();
    nb::list path = vx::new_list();
    path.append(nb::steal(entry));
    return path;
}

const ModuleEntry* lookup(nb::handle name) {
    std::optional<std::string> text = text_of(name);
    if (!text) return nullptr;
    auto it = registry().find(*text);
    return it == registry().end() ? nullptr : &it->second;
}

// The package a path entry of ours stands for.
std::optional<std::string> package_of(nb::handle entry) {
    if (!root_file || !PyUnicode_Check(entry.ptr())) return std::nullopt;
    Py_ssize_t n = PyUnicode_GetLength(root_file);
    if (PyUnicode_GetLength(entry.ptr()) <= n + 1 || PyUnicode_Tailmatch(entry.ptr(), root_file, 0, n, -1) != 1 ||
        PyUnicode_ReadChar(entry.ptr(), n) != '/')
        return std::nullopt;
    PyObject* rest = PyUnicode_Substring(entry.ptr(), n + 1, PY_SSIZE_T_MAX);
    if (!rest) throw_error_already_set();
    std::optional<std::string> name = text_of(nb::steal(rest));
    if (!name || name->find('.') != std::string::npos) return std::nullopt;
    std::replace(name->begin(), name->end(), '/', '.');
    if (*name == root_name) return name;
    auto it = registry().find(*name);
    return it != registry().end() && it->second.is_package ? name : std::nullopt;
}

nb::object spec_for(const ModuleEntry& e) {
    nb::object spec_cls = vx::getattr(import("importlib.machinery"), "ModuleSpec");
    nb::object spec =
        Call().arg(nb::str(e.name)).arg(nb::handle(meta_finder)).kw("is_package", nb::bool_(e.is_package))(spec_cls);
    if (e.is_package) vx::setattr(spec, "submodule_search_locations", search_path(e.name));
    return spec;
}

nb::object find_spec(Args& a) {
    const ModuleEntry* e = lookup(a["fullname"]);
    return e ? spec_for(*e) : nb::none();
}

// The path hook: a finder for one package's entry, ImportError for any other
// path entry (the next hook gets it).
nb::object package_finder_init(Args& a) {
    std::optional<std::string> package = package_of(a["path"]);
    if (!package) raise(PyExc_ImportError, "not a package of vexo_retrieval");
    vx::setattr(a["self"], "path", a["path"]);
    vx::setattr(a["self"], "package", nb::str(package->c_str()));
    return nb::none();
}

std::string package_attr(nb::handle finder) { return utf8(nb::str(vx::getattr(finder, "package"))); }

// A module of the finder's package, as the meta-path finder finds it.
nb::object package_find_spec(Args& a) {
    const ModuleEntry* e = lookup(a["fullname"]);
    if (!e) return nb::none();
    std::string_view name = e->name;
    std::string package = package_attr(a["self"]);
    if (name.substr(0, name.rfind('.')) != package) return nb::none();
    return spec_for(*e);
}

// (prefix + name, is_package) of each module of the package, as pkgutil asks a
// path entry's finder.
nb::object package_iter_modules(Args& a) {
    std::string package = package_attr(a["self"]) + ".";
    nb::list out = vx::new_list();
    for (auto it = registry().lower_bound(package); it != registry().end() && it->first.starts_with(package); ++it) {
        std::string child = it->first.substr(package.size());
        if (child.find('.') != std::string::npos) continue;
        PyObject* name = PyUnicode_Concat(a["prefix"].ptr(), nb::str(child.c_str()).ptr());
        if (!name) throw_error_already_set();
        out.append(nb::make_tuple(nb::steal(name), nb::bool_(it->second.is_package)));
    }
    return out;
}

nb::object create_module(Args&) { return nb::none(); }  // the default module object

// The namespace of each module whose top level has run (kept for the process).
// A top level runs once: the classes it made, and the statics of its C++ code
// that hold them, live for the process. Running it again (importlib.reload, or
// an import after the module left sys.modules) would make new classes while
// the C++ code of the old ones, still held by instances and importers, went on
// with the new: a new module object gets the first one's names instead, as an
// extension module's single-phase init gives them.
std::map<std::string, PyObject*>& initialised() {
    static std::map<std::string, PyObject*> namespaces;
    return namespaces;
}

nb::object exec_module(Args& a) {
    nb::handle module = a["module"];
    const ModuleEntry* e = lookup(vx::getattr(module, "__name__"));
    if (!e) {
        PyErr_SetString(PyExc_ImportError, "module is not part of vexo_retrieval");
        throw nb::python_error();
    }
    // The top level fills a module's namespace: another object (a direct call) has none.
    if (!PyModule_Check(module.ptr()))
        raise(PyExc_TypeError,
              message("exec_module() takes a module, not '{}'", vx::getattr(module.type(), "__name__")));
    PyObject* ns = PyModule_GetDict(module.ptr());
    if (!ns) throw_error_already_set();
    if (auto done = initialised().find(e->name); done != initialised().end()) {
        // The import system's own attributes (__spec__, __path__, ...) of the new
        // module stay; its __doc__, which it starts with as None, is the module's.
        if (done->second != ns) {
            if (PyDict_Merge(ns, done->second, 0) < 0) throw_error_already_set();
            if (PyObject* doc = PyDict_GetItemString(done->second, "__doc__"))
                if (PyDict_SetItemString(ns, "__doc__", doc) < 0) throw_error_already_set();
        }
        return nb::none();
    }
    import_records().erase(e->name);  // a retried init records its imports again
    e->init(nb::borrow<nb::module_>(module));
    initialised().emplace(e->name, Py_NewRef(ns));
    return nb::none();
}

// The tree's modules, as (name, is_package) pairs.
nb::object module_names(Args&) {
    nb::list out = vx::new_list();
    for (const auto& [name, entry] : registry())
        out.append(nb::make_tuple(nb::str(name.c_str()), nb::bool_(entry.is_package)));
    return out;
}

// sys.<name>, a list our finder or hook can go into. The import system walks
// any sequence there, but nothing else takes an item: ImportError, as the
// import system raises for a sys.meta_path of None.
nb::list hook_list(nb::handle sys, Name name) {
    nb::object found = vx::getattr(sys, name);
    if (!PyList_Check(found.ptr())) {
        PyErr_Format(PyExc_ImportError, "vexo_retrieval cannot install its finder: sys.%s is a %.200s, not a list",
                     name.c_str(), Py_TYPE(found.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::list>(found);
}

nb::object module_imports(Args& a) { return recorded_imports(utf8(nb::str(a["fullname"])).c_str()); }
nb::object module_aliases(Args& a) { return recorded_aliases(utf8(nb::str(a["fullname"])).c_str()); }

}  // namespace

RegisterModule::RegisterModule(const char* name, ModuleKind kind, ModuleInit init) {
    registry().emplace(name, ModuleEntry{name, kind == ModuleKind::Package, init});
}

void install_module_finder(nb::module_ root) {
    root_name = utf8(nb::str(vx::getattr(root, "__name__")));
    nb::object file = vx::getattr(root, "__file__", nb::none());
    if (!PyUnicode_Check(file.ptr())) file = nb::str(("<" + root_name + ">").c_str());
    Py_XSETREF(root_file, file.release().ptr());
    // The root is a package whose children only our finders know.
    nb::list path = search_path(root_name);
    root.attr("__path__") = path;
    root.attr("__package__") = vx::getattr(root, "__name__");
    if (nb::object spec = vx::getattr(root, "__spec__", nb::none()); !spec.is_none())
        vx::setattr(spec, "submodule_search_locations", path);
    nb::object sys = import("sys");
    // The import system walks any sequence there; the look-ups run host code,
    // so they walk a copy.
    for (nb::handle f : to_list(vx::getattr(sys, "meta_path")))
        if (nb::hasattr(f, "_vexo_retrieval_finder")) return;  // a retried root init
    ClassBody body("vexo_retrieval", "_ModuleFinder");
    body.def("find_spec", {"self", "fullname", arg("path", nb::none()), arg("target", nb::none())}, find_spec)
        .def("create_module", {"self", "spec"}, create_module)
        .def("exec_module", {"self", "module"}, exec_module)
        .def("_module_names", {"self"}, module_names)
        .def("_imports", {"self", "fullname"}, module_imports)
        .def("_aliases", {"self", "fullname"}, module_aliases)
        .attr("_vexo_retrieval_finder", nb::bool_(true));
    nb::object finder = make_class(body, nb::make_tuple(), vx::new_dict())();
    ClassBody entry_finder("vexo_retrieval", "_PackageFinder");
    entry_finder.def("__init__", {"self", "path"}, package_finder_init)
        .def("find_spec", {"self", "fullname", arg("target", nb::none())}, package_find_spec)
        .def("iter_modules", {"self", arg("prefix", "")}, package_iter_modules);
    nb::object hook = make_class(entry_finder, nb::make_tuple(), vx::new_dict());
    // First among the finders and the hooks, so that no other claims our names
    // and entries; the hook refuses every other entry at once. Both are
    // checked before either is changed.
    nb::list meta_path = hook_list(sys, "meta_path");
    nb::list path_hooks = hook_list(sys, "path_hooks");
    path_hooks.insert(0, hook);
    meta_path.insert(0, finder);
    Py_XSETREF(meta_finder, finder.release().ptr());
}

void reexport(nb::module_& m, const char* module, std::initializer_list<Name> names) {
    for (Name name : names) {
        m.attr(name.c_str()) = import_from(module, name);
        record_import(m, module, name.c_str(), false);
    }
}

void reexport_all(nb::module_& m, const char* module, std::initializer_list<Name> names) {
    reexport(m, module, names);
    nb::object found = vx::getattr(m, "__all__", nb::none());
    nb::list all = PyList_CheckExact(found.ptr()) ? nb::borrow<nb::list>(found) : vx::new_list();
    m.attr("__all__") = all;
    for (Name name : names) {
        nb::str text(name.c_str());
        if (!vx::contains(all, text)) all.append(text);
    }
}

void reexport_as(nb::module_& m, const char* module, Name name, Name bound) {
    m.attr(bound.c_str()) = import_from(module, name);
    record_import(m, module, bound.c_str(), false, name.c_str());
}

nb::list recorded_imports(const char* name) {
    nb::list out = vx::new_list();
    auto it = import_records().find(name);
    if (it == import_records().end()) return out;
    for (const ImportRecord& r : it->second)
        out.append(nb::make_tuple(nb::str(r.name.c_str()), nb::str(r.module.c_str()), nb::bool_(r.type_only)));
    return out;
}

nb::dict recorded_aliases(const char* name) {
    nb::dict out = vx::new_dict();
    auto it = import_records().find(name);
    if (it == import_records().end()) return out;
    for (const ImportRecord& r : it->second)
        if (!r.original.empty()) out[nb::str(r.name.c_str())] = nb::str(r.original.c_str());
    return out;
}

void import_for_typing(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) record_import(m, module, name, true);
}

void annotate(nb::module_& m, const char* name, const char* type) {
    nb::object found = vx::getattr(m, "__annotations__", nb::none());
    if (!nb::isinstance<nb::dict>(found)) {
        found = vx::new_dict();
        vx::setattr(m, "__annotations__", found);
    }
    nb::borrow<nb::dict>(found)[name] = nb::str(type);
}

nb::object type_var(nb::module_& m, Name name, nb::handle bound) {
    Call call;
    call.arg(intern(name));
    if (bound.is_valid()) call.kw("bound", bound);
    nb::object made = call(import_from("typing", "TypeVar"));
    vx::setattr(made, "__module__", vx::getattr(m, "__name__"));
    m.attr(name.c_str()) = made;
    return made;
}

void set_all(nb::module_& m, std::initializer_list<const char*> names) {
    nb::list all = vx::new_list();
    for (const char* name : names) all.append(nb::str(name));
    m.attr("__all__") = all;
}

}  // namespace vx
