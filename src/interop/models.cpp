// Pydantic models from C++: the class body a class statement would build
// (annotations, Field declarations, decorated validators, model_config), handed
// to pydantic's metaclass through types.new_class.
#include <cstdint>
#include <cstring>

#include "interop/interop.hpp"

namespace vx {

namespace {

// pydantic.<name>, looked up at each use (only when a class is built).
nb::object pydantic(Name name) {
    static PyObject* module = nullptr;
    if (!module) module = import("pydantic").release().ptr();  // kept for the process
    return vx::getattr(module, name);
}

nb::object call(nb::handle callable, nb::handle args, nb::handle kwargs) {
    PyObject* r = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

const char* mode_name(Mode mode) {
    switch (mode) {
        case Mode::Before: return "before";
        case Mode::After: return "after";
        case Mode::Wrap: return "wrap";
        case Mode::Plain: return "plain";
    }
    return "after";
}

bool first_is_cls(const std::vector<Param>& params) {
    for (const Param& p : params)
        if (p.kind != Param::Return) return std::strcmp(p.name, "cls") == 0;
    return false;
}

nb::tuple names_tuple(const std::vector<std::string>& names) {
    nb::list out = vx::new_list();
    for (const std::string& n : names) out.append(nb::str(n.c_str(), n.size()));
    return nb::tuple(out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Fields

Field::Field(const char* name, const char* type) : name_(nb::str(name)), type_(nb::str(type)) {}
Field::Field(const char* name, nb::handle type) : name_(nb::str(name)), type_(nb::borrow(type)) {}
Field::Field(nb::handle name, nb::handle type) : name_(nb::borrow(name)), type_(nb::borrow(type)) {
    if (!PyUnicode_Check(name.ptr())) raise(PyExc_TypeError, "a field name must be a str");
}

Field& Field::kw(const char* key, nb::handle value) {
    for (auto& entry : keywords_)
        if (std::strcmp(entry.first, key) == 0) {
            entry.second = nb::borrow(value);
            return *this;
        }
    keywords_.emplace_back(key, nb::borrow(value));
    return *this;
}

Field& Field::value(nb::handle default_value) { return kw("default", default_value); }
Field& Field::factory(nb::handle callable) { return kw("default_factory", callable); }
Field& Field::alias(const char* name) { return kw("alias", nb::str(name)); }
Field& Field::description(const char* text) { return kw("description", nb::str(text)); }
Field& Field::discriminator(const char* field) { return kw("discriminator", nb::str(field)); }
Field& Field::min_length(Py_ssize_t n) { return kw("min_length", nb::int_(n)); }
Field& Field::max_length(Py_ssize_t n) { return kw("max_length", nb::int_(n)); }

nb::object Field::declaration() const {
    if (keywords_.empty()) return nb::object();
    // `x: T = None` binds the default itself; anything more is Field(...).
    if (keywords_.size() == 1 && std::strcmp(keywords_[0].first, "default") == 0) return keywords_[0].second;
    nb::dict kwargs = vx::new_dict();
    for (const auto& [key, v] : keywords_) kwargs[key] = v;
    return call(pydantic("Field"), nb::tuple(), kwargs);
}

// ---------------------------------------------------------------------------
// The body

ModelBody::ModelBody(nb::module_& m, std::string qualname, const char* doc) : ClassBody(m, std::move(qualname), doc) {}
ModelBody::ModelBody(const char* module, std::string qualname, const char* doc)
    : ClassBody(module, std::move(qualname), doc) {}

ModelBody& ModelBody::base(nb::handle cls) {
    bases_.append(cls);
    return *this;
}

ModelBody& ModelBody::config(const char* key, nb::handle value) {
    config_[key] = value;
    return *this;
}

ModelBody& ModelBody::field(const Field& f) {
    annotate(f.name(), f.type());
    nb::object declared = f.declaration();
    if (declared.is_valid()) {
        if (PyDict_SetItem(ns().ptr(), f.name().ptr(), declared.ptr()) < 0) throw_error_already_set();
    } else if (PyDict_DelItem(ns().ptr(), f.name().ptr()) < 0) {
        // A field declared again without a value drops the earlier one's.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_already_set();
        PyErr_Clear();
    }
    return *this;
}

ModelBody& ModelBody::fields(std::initializer_list<Field> table) {
    for (const Field& f : table) field(f);
    return *this;
}

ModelBody& ModelBody::decorate(Name decorator, nb::tuple args, Mode mode, const char* name, nb::handle fn,
                               bool class_method) {
    nb::object target = nb::borrow(fn);
    if (class_method) {
        PyObject* cm = PyClassMethod_New(fn.ptr());
        if (!cm) throw_error_already_set();
        target = nb::steal(cm);
    }
    nb::dict kwargs = vx::new_dict();
    kwargs["mode"] = nb::str(mode_name(mode));
    nb::object deco = call(pydantic(decorator), args, kwargs);
    attr(name, call1(deco, target));
    return *this;
}

ModelBody& ModelBody::decorate(Name decorator, nb::tuple args, Mode mode, const char* name, std::vector<Param> params,
                               SyncImpl impl, const char* doc) {
    bool cls = first_is_cls(params);
    nb::object fn = function(name, std::move(params), impl, doc);
    return decorate(decorator, std::move(args), mode, name, fn, cls);
}

ModelBody& ModelBody::field_validator(std::vector<std::string> fields, Mode mode, const char* name,
                                      std::vector<Param> params, SyncImpl impl, const char* doc) {
    return decorate("field_validator", names_tuple(fields), mode, name, std::move(params), impl, doc);
}

ModelBody& ModelBody::field_validator(std::vector<std::string> fields, Mode mode, const char* name,
                                      nb::handle callable) {
    return decorate("field_validator", names_tuple(fields), mode, name, callable, false);
}

ModelBody& ModelBody::model_validator(Mode mode, const char* name, std::vector<Param> params, SyncImpl impl,
                                      const char* doc) {
    return decorate("model_validator", nb::tuple(), mode, name, std::move(params), impl, doc);
}

ModelBody& ModelBody::model_validator(Mode mode, const char* name, nb::handle callable) {
    return decorate("model_validator", nb::tuple(), mode, name, callable, false);
}

ModelBody& ModelBody::field_serializer(std::vector<std::string> fields, Mode mode, const char* name,
                                       std::vector<Param> params, SyncImpl impl, const char* doc) {
    return decorate("field_serializer", names_tuple(fields), mode, name, std::move(params), impl, doc);
}

ModelBody& ModelBody::field_serializer(std::vector<std::string> fields, Mode mode, const char* name,
                                       nb::handle callable) {
    return decorate("field_serializer", names_tuple(fields), mode, name, callable, false);
}

// ---------------------------------------------------------------------------
// The class

nb::object make_model(ModelBody& body) {
    if (PyDict_GET_SIZE(body.config_.ptr()) > 0)
        body.attr("model_config", call(pydantic("ConfigDict"), nb::tuple(), body.config_));
    nb::tuple bases =
        PyList_GET_SIZE(body.bases_.ptr()) > 0 ? nb::tuple(body.bases_) : nb::make_tuple(pydantic("BaseModel"));
    // As create_model does: the namespace of whatever host frame is running
    // (importlib's, a caller's) is not the model's; the module's globals are.
    nb::dict kwds = vx::new_dict();
    kwds["__pydantic_reset_parent_namespace__"] = nb::bool_(false);
    nb::object cls = make_class(body, bases, kwds);
    if (!body.forward_refs_ && !truthy(vx::getattr(cls, "__pydantic_complete__"))) rebuild_model(cls);
    return cls;
}

nb::object define_model(nb::module_& m, ModelBody& body) {
    nb::object cls = make_model(body);
    nb::setattr(m, vx::getattr(cls, "__name__"), cls);
    return cls;
}

void rebuild_model(nb::handle cls) {
    nb::dict kwargs = vx::new_dict();
    kwargs["force"] = nb::bool_(true);
    kwargs["raise_errors"] = nb::bool_(true);
    kwargs["_parent_namespace_depth"] = nb::int_(0);
    call(vx::getattr(cls, "model_rebuild"), nb::tuple(), kwargs);
}

// ---------------------------------------------------------------------------
// Making models and validating values

namespace {

// Where a function of pydantic's is told from one put in its place: the
// namespace its module's functions run in, the qualified name of its code, and
// the last function found to be it, with its code then (null before).
struct PydanticFunction {
    PyObject* globals;
    const char* qualname;
    PyObject* fn;
    PyObject* code;
};
// What pydantic's own construction and validation are made of, taken from
// sys.modules once their module is loaded (looking never imports it) and kept
// for the process; null before.
struct ModelParts {
    PyTypeObject* base_model;        // BaseModel
    PyTypeObject* schema_validator;  // pydantic_core.SchemaValidator
    PydanticFunction init;           // BaseModel.__init__, in pydantic.main
};
// What an answer about a class was given for: the class at its version (a
// version is never given twice, and any change of the class or its bases
// renews it) and the code of the function the answer looked at, which is no
// part of the class (held, so that its address is never another's).
struct Seen {
    PyTypeObject* cls;
    unsigned int version;
    PyObject* fn;  // borrowed from the class, which holds it while at its version
    PyObject* code;
};
// Where pydantic's TypeAdapter.validate_python (in pydantic.type_adapter) is
// told from a method put in its place; with the answer for the class last
// asked about.
struct AdapterParts {
    PydanticFunction validate;
    Seen seen;
    bool reaches;
};

// sys.modules[module], or a null object when it is not loaded.
nb::object loaded_module(Name module) {
    nb::object m = nb::steal(PyImport_GetModule(intern(module)));
    if (!m.is_valid() && PyErr_Occurred()) throw_error_already_set();
    return m;
}

// module.<name> as a class, when the module is loaded and has one; else null.
PyTypeObject* loaded_class(Name module, Name name) {
    nb::object m = loaded_module(module);
    if (!m.is_valid()) return nullptr;
    PyObject* attr = PyObject_GetAttr(m.ptr(), intern(name));
    if (!attr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
        PyErr_Clear();  // a module still being imported: asked again at the next call
        return nullptr;
    }
    if (PyType_Check(attr)) return reinterpret_cast<PyTypeObject*>(attr);  // kept by the caller
    Py_DECREF(attr);
    return nullptr;
}

// What a class holds under `name` along its __mro__ (a null object for nothing).
nb::object class_attr(PyTypeObject* cls, Name name) { return nb::steal(cpython::type_lookup(cls, intern(name))); }

// The namespace of sys.modules[module] (kept for the process), or null while
// it is not loaded.
PyObject* loaded_globals(Name module) {
    nb::object m = loaded_module(module);
    if (!m.is_valid() || !PyModule_Check(m.ptr())) return nullptr;
    return Py_NewRef(PyModule_GetDict(m.ptr()));
}

// Whether `method` is f as pydantic defines it: a function of pydantic's module
// whose code bears f's name. What a class held at our first sight of it proves
// nothing, as the host may have replaced it before; a wrapper is a function of
// another module, even under pydantic's names.
bool is_pydantic(PydanticFunction& f, PyObject* method) {
    if (!PyFunction_Check(method)) return false;
    PyObject* code = PyFunction_GET_CODE(method);
    if (method == f.fn && code == f.code) return true;
    if (PyFunction_GET_GLOBALS(method) != f.globals) return false;
    nb::object qualname = getattr(code, "co_qualname");
    if (!PyUnicode_Check(qualname.ptr()) || !PyUnicode_EqualToUTF8(qualname.ptr(), f.qualname)) return false;
    Py_XSETREF(f.fn, Py_NewRef(method));
    Py_XSETREF(f.code, Py_NewRef(code));
    return true;
}

// Whether an answer given for `seen` holds for `cls` at `version`.
bool holds(const Seen& seen, PyTypeObject* cls, unsigned int version) {
    return version != 0 && seen.cls == cls && seen.version == version &&
           (!seen.code || PyFunction_GET_CODE(seen.fn) == seen.code);
}

// Makes `seen` what an answer for `cls` at `version`, having looked at `fn`
// (null for none), is given for: only when the look-ups (which may run host
// code) left the class as it was.
bool keep(Seen& seen, PyTypeObject* cls, unsigned int version, PyObject* fn) {
    if (version == 0 || cpython::type_version(cls) != version) return false;
    if (!fn || !PyFunction_Check(fn)) fn = nullptr;
    seen.cls = cls;
    seen.version = version;
    seen.fn = fn;
    Py_XSETREF(seen.code, fn ? Py_NewRef(PyFunction_GET_CODE(fn)) : nullptr);
    return true;
}

ModelParts* model_parts() {
    static ModelParts parts{};
    if (parts.base_model) return &parts;
    PyTypeObject* base = loaded_class("pydantic.main", "BaseModel");
    PyTypeObject* validator = base ? loaded_class("pydantic_core", "SchemaValidator") : nullptr;
    PyObject* globals = validator ? loaded_globals("pydantic.main") : nullptr;
    if (!globals) {
        Py_XDECREF(base);
        Py_XDECREF(validator);
        return nullptr;
    }
    parts = {base, validator, {globals, "BaseModel.__init__", nullptr, nullptr}};
    return &parts;
}

AdapterParts* adapter_parts() {
    static AdapterParts parts{};
    if (parts.validate.globals) return &parts;
    PyObject* globals = loaded_globals("pydantic.type_adapter");
    if (!globals) return nullptr;
    parts.validate = {globals, "TypeAdapter.validate_python", nullptr, nullptr};
    return &parts;
}

// Whether, for an instance of `type` whose dict holds neither, .validate_python
// reaches pydantic's own function and .validator the dict's. Answered anew when
// the class changes or the function's code is replaced.
bool reaches_pydantic_validate(AdapterParts& a, PyTypeObject* type) {
    unsigned int version = cpython::type_version(type);
    if (holds(a.seen, type, version)) return a.reaches;
    nb::object method;
    bool reaches = type->tp_getattro == PyObject_GenericGetAttr;
    if (reaches) {
        method = class_attr(type, "validate_python");
        reaches =
            method.is_valid() && is_pydantic(a.validate, method.ptr()) && !class_attr(type, "validator").is_valid();
    }
    if (keep(a.seen, type, version, method.ptr())) a.reaches = reaches;
    return reaches;
}

}  // namespace

nb::object adapter_core_validator(nb::handle adapter) {
    AdapterParts* a = adapter_parts();
    ModelParts* p = a ? model_parts() : nullptr;
    if (!p || !reaches_pydantic_validate(*a, Py_TYPE(adapter.ptr()))) return nb::object();
    nb::object dict = instance_dict(adapter);
    PyObject* validator = nullptr;
    if (dict.is_valid() && !PyDict_Contains(dict.ptr(), intern("validate_python")) &&
        PyDict_GetItemRef(dict.ptr(), intern("validator"), &validator) > 0) {
        nb::object held = nb::steal(validator);
        if (Py_IS_TYPE(validator, p->schema_validator)) return held;
    }
    if (PyErr_Occurred()) throw_error_already_set();
    return nb::object();
}

nb::object validate_python(nb::handle adapter, nb::handle value) {
    nb::object validator = adapter_core_validator(adapter);
    if (validator.is_valid()) return Call().arg(value).method(validator, "validate_python");
    return Call().arg(value).method(adapter, "validate_python");
}

namespace detail {

namespace {

// Whether a model class may be made by its validator (see direct_model_validator):
// its validator if so. `*init` is set to the __init__ the class call reaches
// (borrowed from the class), when that was looked at.
nb::object model_validator_of(PyTypeObject* cls, ModelParts& p, PyObject** init) {
    if (!PyType_IsSubtype(cls, p.base_model)) return nb::object();
    // What the class call runs after object.__new__: pydantic's own __init__
    // runs the validator on the keywords, anything else must run itself.
    nb::object reached = class_attr(cls, "__init__");
    *init = reached.ptr();
    if (!reached.is_valid() || !is_pydantic(p.init, reached.ptr())) return nb::object();
    // A validator not yet built stands in as another object; one with a model
    // validator may return another object, which __init__ answers otherwise.
    nb::object validator = class_attr(cls, "__pydantic_validator__");
    if (!validator.is_valid() || !Py_IS_TYPE(validator.ptr(), p.schema_validator)) return nb::object();
    nb::object decorators = class_attr(cls, "__pydantic_decorators__");
    if (!decorators.is_valid()) return nb::object();
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(decorators.ptr(), intern("model_validators"), &found) < 0) throw_error_already_set();
    nb::object model_validators = nb::steal(found);
    if (!found || !PyDict_CheckExact(found) || PyDict_GET_SIZE(found) != 0) return nb::object();
    return validator;
}

}  // namespace

nb::object direct_model_validator(nb::handle callable) {
    if (!PyType_Check(callable.ptr())) return nb::object();
    auto* cls = reinterpret_cast<PyTypeObject*>(callable.ptr());
    // Made as type.__call__ makes it: object.__new__ (which the validator calls as well), then __init__.
    if (Py_TYPE(cls)->tp_call != PyType_Type.tp_call || cls->tp_new != PyBaseObject_Type.tp_new) return nb::object();
    ModelParts* p = model_parts();
    if (!p) return nb::object();
    // The answer per class, while the class keeps its version and its __init__
    // its code: a kept validator is still the one the class holds (borrowed from it).
    struct Answer {
        Seen seen;
        PyObject* validator;  // null: made by the class call
    };
    static Answer answers[64] = {};
    Answer& a = answers[(reinterpret_cast<std::uintptr_t>(cls) >> 4) % 64];
    unsigned int version = cpython::type_version(cls);
    if (holds(a.seen, cls, version)) return nb::borrow(a.validator);
    PyObject* init = nullptr;
    nb::object validator = model_validator_of(cls, *p, &init);
    if (keep(a.seen, cls, version, init)) a.validator = validator.ptr();
    return validator;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Types

nb::object literal(nb::handle values) {
    static PyObject* literal_form = nullptr;
    if (!literal_form) literal_form = import_from("typing", "Literal").release().ptr();  // kept for the process
    PyObject* items = PySequence_Tuple(values.ptr());
    if (!items) throw_error_already_set();
    return getitem(literal_form, nb::steal(items));
}

nb::object union_of(nb::handle types) {
    nb::object result;
    for_each(types, [&](nb::handle t) {
        if (!result.is_valid()) {
            result = nb::borrow(t);
            return;
        }
        PyObject* u = PyNumber_Or(result.ptr(), t.ptr());
        if (!u) throw_error_already_set();
        result = nb::steal(u);
    });
    if (!result.is_valid()) raise(PyExc_ValueError, "a union needs at least one type");
    return result;
}

nb::object union_of(std::initializer_list<nb::handle> types) {
    nb::list items = vx::new_list();
    for (nb::handle t : types) items.append(t);
    return union_of(items);
}

nb::object list_of(nb::handle item) { return getitem(reinterpret_cast<PyObject*>(&PyList_Type), item); }

nb::object optional(nb::handle type) { return union_of({type, Py_None}); }

}  // namespace vx
