// Classes on Python bases, created at module init with types.new_class, so that
// Generic[T], Protocol, pydantic models and class keywords resolve as they do
// for a class statement.
#include "interop/interop.hpp"

namespace vx {

namespace {

std::string last_component(const std::string& qualname) {
    auto dot = qualname.rfind('.');
    return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

nb::object update_namespace(Args& a) {
    // exec_body(ns): copy the prepared namespace into the one the metaclass made.
    return Call().arg(a["body"]).method(a["ns"], "update");
}

}  // namespace

ClassBody::ClassBody(const char* module, std::string qualname, const char* doc)
    : ClassBody(ModuleName(module), std::move(qualname), doc) {}

ClassBody::ClassBody(nb::module_& m, std::string qualname, const char* doc)
    : ClassBody(ModuleName(vx::getattr(m, "__name__")), std::move(qualname), doc) {}

ClassBody::ClassBody(ModuleName module, std::string qualname, const char* doc)
    : module_(std::move(module.value)), qualname_(std::move(qualname)) {
    ns_["__module__"] = module_;
    ns_["__qualname__"] = nb::str(qualname_.c_str());
    if (doc) ns_["__doc__"] = nb::str(doc);
}

ClassBody& ClassBody::annotate(const char* name, const char* type) { return annotate(nb::str(name), nb::str(type)); }

ClassBody& ClassBody::annotate(nb::handle name, nb::handle type) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(ns_.ptr(), intern("__annotations__"), &found) < 0) throw_error_already_set();
    nb::object annotations = found ? nb::steal(found) : vx::new_dict();
    if (!found) ns_["__annotations__"] = annotations;
    if (PyObject_SetItem(annotations.ptr(), name.ptr(), type.ptr()) < 0) throw_error_already_set();
    return *this;
}

ClassBody& ClassBody::attr(const char* name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

nb::object ClassBody::function(const char* name, std::vector<Param> params, Impl impl, const char* doc) {
    return make_function({name, qualname_ + "." + name, module_, doc, std::move(params)}, impl);
}

ClassBody& ClassBody::def(const char* name, std::vector<Param> params, Impl impl, const char* doc) {
    ns_[name] = function(name, std::move(params), impl, doc);
    return *this;
}

ClassBody& ClassBody::def_static(const char* name, std::vector<Param> params, Impl impl, const char* doc) {
    nb::object f = function(name, std::move(params), impl, doc);
    PyObject* sm = PyStaticMethod_New(f.ptr());
    if (!sm) throw_error_already_set();
    ns_[name] = nb::steal(sm);
    return *this;
}

ClassBody& ClassBody::decorate(const char* name, nb::handle decorator) {
    ns_[name] = call1(decorator, getitem(ns_, nb::str(name)));
    return *this;
}

ClassBody& ClassBody::property(const char* name, const char* type, SyncImpl getter, const char* doc) {
    nb::object fget = function(name, {"self", returns(type)}, getter, doc);
    ns_[name] = call1(nb::handle(reinterpret_cast<PyObject*>(&PyProperty_Type)), fget);
    return *this;
}

ClassBody& ClassBody::property(const char* name, const char* type, SyncImpl getter, const char* value_type,
                               SyncImpl setter, const char* doc) {
    nb::object fget = function(name, {"self", returns(type)}, getter, doc);
    nb::object fset = function(name, {"self", arg("value").ann(value_type), returns("None")}, setter);
    ns_[name] = Call().arg(fget).arg(fset)(nb::handle(reinterpret_cast<PyObject*>(&PyProperty_Type)));
    return *this;
}

nb::object make_class(ClassBody& body, nb::tuple bases, nb::dict kwds) {
    static PyObject* new_class = nullptr;
    static PyObject* exec_body = nullptr;
    if (!new_class) {
        new_class = vx::getattr(import("types"), "new_class").release().ptr();
        exec_body = make_function({"_exec_body", {}, "vexo_retrieval", nullptr, {"ns", "body"}}, update_namespace)
                        .release()
                        .ptr();
    }
    // functools.partial binds the prepared namespace as the second argument.
    nb::object partial = vx::getattr(import("functools"), "partial");
    nb::object fill = partial(nb::handle(exec_body), nb::arg("body") = body.ns());
    std::string name = last_component(body.qualname());
    PyObject* cls = PyObject_CallFunctionObjArgs(new_class, nb::str(name.c_str()).ptr(), bases.ptr(), kwds.ptr(),
                                                 fill.ptr(), nullptr);
    if (!cls) throw_error_already_set();
    return nb::steal(cls);
}

nb::object define_class(nb::module_& m, ClassBody& body, nb::tuple bases, nb::dict kwds) {
    nb::object cls = make_class(body, std::move(bases), std::move(kwds));
    std::string name = last_component(body.qualname());
    if (PyObject_SetAttrString(m.ptr(), name.c_str(), cls.ptr()) < 0) throw_error_already_set();
    return cls;
}

}  // namespace vx
