// The method type: a C++ implementation behind Python's calling convention.
//
// One small type does what C function objects cannot: it binds as a method
// (__get__), accepts attributes (abc.abstractmethod, markers), and answers
// inspect.signature() through __signature__. Calls use vectorcall and bind the
// arguments with Python's own rules before the implementation sees them.
#include <cstring>
#include <string>
#include <string_view>

#include "interop/interop.hpp"

namespace vx {

namespace {

struct Signature {
    std::vector<Param> params;
    const char* returns = nullptr;  // the return annotation, if any
    std::vector<PyObject*> names;   // interned, one per parameter
    std::size_t n_positional = 0;   // leading positional-or-keyword parameters
    std::ptrdiff_t varargs = -1;
    std::ptrdiff_t varkw = -1;
};

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* signature;  // built on first request
    Signature* sig;
    SyncImpl sync;
    CoroImpl coro;
    ClosureImpl closure_impl;
    PyObject* closure;   // the value handed to closure_impl
    PyObject* weakrefs;  // weakref.ref and WeakMethod take functions, as they take the host's
};

PyTypeObject* function_type = nullptr;

// TypeError("<qualname>() <what>[ '<keyword>']"), made by the host: the name and
// the keyword may be any str, a lone surrogate included, which has no UTF-8.
[[noreturn]] void bind_error(FunctionObject* f, const std::string& what, PyObject* keyword = nullptr) {
    if (keyword) PyErr_Format(PyExc_TypeError, "%U() %s '%U'", f->qualname, what.c_str(), keyword);
    else PyErr_Format(PyExc_TypeError, "%U() %s", f->qualname, what.c_str());
    throw nb::python_error();
}

std::string quote_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

Args bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = *f->sig;
    Args bound(s.params.data(), s.params.size(), reinterpret_cast<PyObject*>(f));
    std::size_t npos = s.n_positional;
    std::size_t ngiven = static_cast<std::size_t>(nargs);

    for (std::size_t i = 0; i < ngiven && i < npos; ++i) bound.at(i) = nb::borrow(args[i]);
    // Too many positional arguments are reported after the keywords' errors, as a def reports them.
    const bool too_many = ngiven > npos && s.varargs < 0;
    if (ngiven > npos && s.varargs >= 0) {
        PyObject* extra = PyTuple_New(static_cast<Py_ssize_t>(ngiven - npos));
        if (!extra) throw_error_already_set();
        for (std::size_t i = npos; i < ngiven; ++i)
            PyTuple_SET_ITEM(extra, static_cast<Py_ssize_t>(i - npos), Py_NewRef(args[i]));
        bound.at(static_cast<std::size_t>(s.varargs)) = nb::steal(extra);
    } else if (s.varargs >= 0) {
        bound.at(static_cast<std::size_t>(s.varargs)) = nb::steal(PyTuple_New(0));
    }

    PyObject* extra_kw = nullptr;
    if (s.varkw >= 0) {
        nb::dict fresh = new_dict();
        extra_kw = fresh.ptr();  // held by `bound`
        bound.at(static_cast<std::size_t>(s.varkw)) = std::move(fresh);
    }

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            std::ptrdiff_t found = -1;
            for (std::size_t i = 0; i < s.params.size(); ++i)
                if (s.names[i] == key) {
                    found = static_cast<std::ptrdiff_t>(i);
                    break;
                }
            if (found < 0) {
                for (std::size_t i = 0; i < s.params.size(); ++i)
                    if (PyUnicode_Compare(s.names[i], key) == 0) {
                        found = static_cast<std::ptrdiff_t>(i);
                        break;
                    }
            }
            if (found >= 0) {
                Param::Kind kind = s.params[static_cast<std::size_t>(found)].kind;
                if (kind == Param::VarArgs || kind == Param::VarKwargs) found = -1;
            }
            if (found < 0) {
                if (!extra_kw) bind_error(f, "got an unexpected keyword argument", key);
                if (PyDict_SetItem(extra_kw, key, value) < 0) throw_error_already_set();
                continue;
            }
            nb::object& slot = bound.at(static_cast<std::size_t>(found));
            if (slot.is_valid()) bind_error(f, "got multiple values for argument", key);
            slot = nb::borrow(value);
        }
    }

    if (too_many) {
        std::size_t required = 0, kwonly_given = 0;
        for (std::size_t i = 0; i < npos; ++i)
            if (!s.params[i].default_value.is_valid()) ++required;
        for (std::size_t i = 0; i < s.params.size(); ++i)
            if (s.params[i].kind == Param::KeywordOnly && bound.at(i).is_valid()) ++kwonly_given;
        std::string takes = required == npos ? std::to_string(npos)
                                             : "from " + std::to_string(required) + " to " + std::to_string(npos);
        std::string given = std::to_string(ngiven);
        if (kwonly_given > 0)
            given += std::string(" positional argument") + (ngiven == 1 ? "" : "s") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given == 1 ? "" : "s") + ")";
        bind_error(f, "takes " + takes + " positional argument" + (npos == 1 && required == npos ? "" : "s") + " but " +
                          given + (ngiven == 1 && kwonly_given == 0 ? " was" : " were") + " given");
    }

    std::vector<const char*> missing_pos, missing_kw;
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param& p = s.params[i];
        if (p.kind == Param::VarArgs || p.kind == Param::VarKwargs || bound.at(i).is_valid()) continue;
        if (p.default_value.is_valid()) bound.at(i) = p.default_value;
        else (p.kind == Param::Positional ? missing_pos : missing_kw).push_back(p.name);
    }
    if (!missing_pos.empty())
        bind_error(f, "missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                          (missing_pos.size() == 1 ? "" : "s") + ": " + quote_list(missing_pos));
    if (!missing_kw.empty())
        bind_error(f, "missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                          (missing_kw.size() == 1 ? "" : "s") + ": " + quote_list(missing_kw));
    return bound;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        Args bound = bind(f, args, PyVectorcall_NARGS(nargsf), kwnames);
        if (f->coro) return make_coroutine(f->coro(std::move(bound)), f->name, f->qualname).release().ptr();
        // Host code that calls back into a function of ours nests C frames at
        // each level, which the interpreter's own budget does not weigh.
        if (out_of_stack()) return nullptr;
        nb::object r;
        if (f->closure_impl) {
            if (!f->closure) {
                // Only after the collector cleared a cycle that held this function.
                PyErr_SetString(PyExc_RuntimeError, "function called after its closure was cleared");
                return nullptr;
            }
            nb::object hold = nb::borrow(f->closure);
            r = f->closure_impl(hold, bound);
        } else {
            r = f->sync(bound);
        }
        if (!r.is_valid()) return Py_NewRef(Py_None);
        return r.release().ptr();
    } catch (...) {
        set_python_error_from_current();
        return nullptr;
    }
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->closure);
    // Set by the host, so they may lead back here (a str subclass keeps a dict).
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->doc);  // any object, one that cannot clear itself (a tuple) included
    return 0;
}

// A closure may be another function of ours, and so on: a long chain of them
// is torn down in pieces (the trashcan) before the stack runs out.
void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    PyThreadState* ts = PyThreadState_Get();
    cpython::spend_c_budget(ts, kUnitsPerLevel - 1);
    Py_TRASHCAN_BEGIN(self, function_dealloc) if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    delete f->sig;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END cpython::refund_c_budget(ts, kUnitsPerLevel - 1);
}

// The globals the function's annotations are written against: its module's
// (an empty dict while sys.modules holds no module under its __module__).
nb::object module_globals(PyObject* self) {
    PyObject* name = nullptr;
    if (PyObject_GetOptionalAttr(self, intern("__module__"), &name) < 0) throw_error_already_set();
    nb::object n = nb::steal(name);
    PyObject* module = n.is_valid() ? PyImport_GetModule(n.ptr()) : nullptr;
    if (!module) {
        if (PyErr_Occurred()) throw_error_already_set();
        return vx::new_dict();
    }
    nb::object m = nb::steal(module);
    if (!PyModule_Check(module)) return vx::new_dict();
    return nb::borrow(PyModule_GetDict(module));
}

// An annotation as a tool sees it: the value the text names in `globals`, or
// the text itself while it cannot be resolved (a forward reference). The
// evaluation's frame has `globals` as its own, and code run meanwhile may
// write there (a collection that finalises a never-awaited coroutine files
// its warning's __warningregistry__ in them): callers hand a copy, never a
// module's namespace, which a caller of ours may be iterating.
nb::object resolve(const char* text, nb::handle globals) {
    PyObject* code = Py_CompileString(text, "<annotation>", Py_eval_input);
    PyObject* value = code ? PyEval_EvalCode(code, globals.ptr(), globals.ptr()) : nullptr;
    Py_XDECREF(code);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_already_set();
    PyErr_Clear();
    return nb::str(text);
}

PyObject* build_signature(FunctionObject* f) {
    nb::object inspect = import("inspect");
    nb::object parameter = vx::getattr(inspect, "Parameter");
    nb::object empty = vx::getattr(parameter, "empty");
    nb::dict globals = copy_dict(module_globals(reinterpret_cast<PyObject*>(f)));
    nb::list params = vx::new_list();
    for (const Param& p : f->sig->params) {
        Name kind = p.kind == Param::Positional    ? Name("POSITIONAL_OR_KEYWORD")
                    : p.kind == Param::KeywordOnly ? Name("KEYWORD_ONLY")
                    : p.kind == Param::VarArgs     ? Name("VAR_POSITIONAL")
                                                   : Name("VAR_KEYWORD");
        nb::dict kw = vx::new_dict();
        kw["default"] = p.default_value.is_valid() ? nb::handle(p.default_value) : nb::handle(empty);
        kw["annotation"] = p.annotation ? resolve(p.annotation, globals) : nb::borrow(empty);
        params.append(parameter(nb::str(p.name), vx::getattr(parameter, kind), **kw));
    }
    nb::dict kw = vx::new_dict();
    if (f->sig->returns) kw["return_annotation"] = resolve(f->sig->returns, globals);
    return vx::getattr(inspect, "Signature")(params, **kw).release().ptr();
}

// __annotations__ as `from __future__ import annotations` leaves them: the
// source text, which typing.get_type_hints resolves against __globals__.
PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        PyObject* cached = nullptr;
        if (f->dict && PyDict_GetItemRef(f->dict, intern("__annotations__"), &cached) < 0) throw_error_already_set();
        if (cached) return cached;
        nb::dict annotations = vx::new_dict();
        for (const Param& p : f->sig->params)
            if (p.annotation) annotations[p.name] = nb::str(p.annotation);
        if (f->sig->returns) annotations["return"] = nb::str(f->sig->returns);
        if (PyObject_GenericSetAttr(self, intern("__annotations__"), annotations.ptr()) < 0) throw_error_already_set();
        return annotations.release().ptr();
    } catch (...) {
        set_python_error_from_current();
        return nullptr;
    }
}

// As a def's: a dict, or None or a deletion, after which they read as empty.
int set_annotations(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        if (value && value != Py_None && !PyDict_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
            return -1;
        }
        PyObject* key = intern("__annotations__");  // may throw: not out of a slot
        if (!f->dict && !(f->dict = PyDict_New())) return -1;
        nb::object stored = value && value != Py_None ? nb::borrow(value) : nb::steal(PyDict_New());
        if (!stored.is_valid()) return -1;
        return PyDict_SetItem(f->dict, key, stored.ptr());
    } catch (...) {
        set_python_error_from_current();
        return -1;
    }
}

PyObject* get_globals(PyObject* self, void*) {
    try {
        return module_globals(self).release().ptr();
    } catch (...) {
        set_python_error_from_current();
        return nullptr;
    }
}

PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->signature) {
        try {
            f->signature = build_signature(f);
        } catch (...) {
            set_python_error_from_current();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(f->signature, Py_XNewRef(value));
    return 0;
}

template <std::size_t Offset>
PyObject* get_str(PyObject* self, void*) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(v ? v : Py_None);
}

template <std::size_t Offset>
int set_str(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be set to a string object");
        return -1;
    }
    Py_XSETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset), Py_NewRef(value));
    return 0;
}

PyObject* get_doc(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->doc ? f->doc : Py_None);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(f->doc, Py_XNewRef(value));
    return 0;
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, as Python functions are.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->qualname);
}

PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__name__", get_str<offsetof(FunctionObject, name)>, set_str<offsetof(FunctionObject, name)>, nullptr, nullptr},
    {"__qualname__", get_str<offsetof(FunctionObject, qualname)>, set_str<offsetof(FunctionObject, qualname)>, nullptr,
     nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* get_function_type() {
    if (function_type) return function_type;
    PyMemberDef members[] = {
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
        {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {Py_tp_getset, function_getset},
        {Py_tp_methods, function_methods},
        {Py_tp_members, members},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "vexo_retrieval.function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_error_already_set();
    function_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    return function_type;
}

// Appends `text` to `out` in lines of at most kDocWidth columns, the first
// going on from `column` (where `out` ends), the others starting with
// `indent`. Words are never split; the text's own line breaks are kept.
constexpr std::size_t kDocWidth = 100;

void append_wrapped(std::string& out, std::size_t column, std::string_view text, std::string_view indent) {
    bool line_start = true;  // no word written on this line yet
    bool indented = true;    // the line's indent is written
    while (!text.empty()) {
        std::size_t end = text.find_first_of(" \n");
        std::string_view word = text.substr(0, end);
        bool hard_break = end != std::string_view::npos && text[end] == '\n';
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!word.empty()) {
            if (!line_start && column + 1 + word.size() > kDocWidth) {
                out += '\n';
                column = 0;
                line_start = true;
                indented = false;
            }
            if (!indented) {
                out += indent;
                column = indent.size();
                indented = true;
            } else if (!line_start) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
            line_start = false;
        }
        if (hard_break) {
            out += '\n';
            column = 0;
            line_start = true;
            indented = false;
        }
    }
}

}  // namespace

std::string compose_doc(const char* summary, const std::vector<Param>& params) {
    std::string out = summary ? summary : "";
    std::string returns;
    bool args = false;
    for (const Param& p : params) {
        if (!p.description) continue;
        if (p.kind == Param::Return) {
            returns = p.description;
            continue;
        }
        if (!args) {
            out += out.empty() ? "Args:" : "\n\nArgs:";
            args = true;
        }
        std::string head = std::string("    ") +
                           (p.kind == Param::VarArgs     ? "*"
                            : p.kind == Param::VarKwargs ? "**"
                                                         : "") +
                           p.name + ": ";
        out += '\n';
        out += head;
        append_wrapped(out, head.size(), p.description, "        ");
    }
    if (!returns.empty()) {
        out += out.empty() ? "Returns:\n    " : "\n\nReturns:\n    ";
        append_wrapped(out, 4, returns, "    ");
    }
    return out;
}

namespace {

nb::object new_function(FunctionSpec&& spec, SyncImpl sync, CoroImpl coro, ClosureImpl closure_impl = nullptr,
                        nb::handle closure = nb::handle()) {
    std::string doc = compose_doc(spec.doc, spec.params);
    auto sig = std::make_unique<Signature>();
    bool seen_star = false;
    for (Param& p : spec.params) {
        if (p.kind == Param::Return) {
            sig->returns = p.annotation;
            continue;
        }
        PyObject* name = PyUnicode_InternFromString(p.name);  // kept for the process
        if (!name) throw_error_already_set();
        sig->names.push_back(name);
        if (p.kind == Param::Positional && !seen_star) ++sig->n_positional;
        if (p.kind == Param::VarArgs) sig->varargs = static_cast<std::ptrdiff_t>(sig->params.size());
        if (p.kind == Param::VarKwargs) sig->varkw = static_cast<std::ptrdiff_t>(sig->params.size());
        if (p.kind != Param::Positional) seen_star = true;
        p.description = nullptr;  // read once, above: a doc built at run time need not outlive the call
        sig->params.push_back(std::move(p));
    }
    PyTypeObject* tp = get_function_type();
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw_error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->signature = nullptr;
    f->name = PyUnicode_FromString(spec.name);
    f->qualname = PyUnicode_FromString(spec.qualname.empty() ? spec.name : spec.qualname.c_str());
    f->doc = doc.empty() && !spec.doc ? Py_NewRef(Py_None)
                                      : PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
    f->sig = sig.release();
    f->sync = sync;
    f->coro = coro;
    f->closure_impl = closure_impl;
    f->closure = closure_impl ? Py_XNewRef(closure.ptr()) : nullptr;
    f->weakrefs = nullptr;
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));
    if (!f->name || !f->qualname || !f->doc) throw_error_already_set();
    PyObject_GC_Track(f);
    if (PyObject_SetAttr(result.ptr(), intern("__module__"), spec.module.value.ptr()) < 0) throw_error_already_set();
    if (coro) {
        // The marker inspect.iscoroutinefunction() looks for.
        static PyObject* mark = nullptr;
        if (!mark) mark = vx::getattr(import("inspect"), "markcoroutinefunction").release().ptr();
        PyObject* r = PyObject_CallOneArg(mark, result.ptr());
        if (!r) throw_error_already_set();
        Py_DECREF(r);
    }
    return result;
}

}  // namespace

std::size_t Args::index(const char* name) const {
    // The body's literal is usually the declaration's own (the same address).
    for (std::size_t i = 0; i < n_; ++i)
        if (params_[i].name == name) return i;
    for (std::size_t i = 0; i < n_; ++i)
        if (std::strcmp(params_[i].name, name) == 0) return i;
    throw std::logic_error(std::string("no parameter named '") + name + "'");
}

nb::object make_function(FunctionSpec spec, Impl impl) { return new_function(std::move(spec), impl.sync, impl.coro); }

bool Hook::unreplaced(nb::handle self, PyObject* name, nb::handle ours) {
    if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
    // The instance's dict comes first for anything but a data descriptor, and
    // neither a function nor a static method is one. Its look-up may run host
    // code (a key of another type with its own __eq__), which may change the
    // class, or give the instance another: the class is read after it.
    if (nb::object dict = instance_dict(self); dict.is_valid()) {
        int r = PyDict_Contains(dict.ptr(), name);
        if (r < 0) throw_error_already_set();
        if (r) return false;
    }
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    nb::object found = nb::steal(cpython::type_lookup(type, name));
    if (!found.is_valid()) return false;
    PyTypeObject* kind = Py_TYPE(found.ptr());
    // A function of ours or of the host's binds as a method of `self`.
    if (kind == get_function_type() || kind == &PyFunction_Type) return found.is(ours);
    // A static method gives what it wraps, as it is.
    if (kind == &PyStaticMethod_Type) {
        PyObject* wrapped = kind->tp_descr_get(found.ptr(), self.ptr(), reinterpret_cast<PyObject*>(type));
        if (!wrapped) {
            PyErr_Clear();  // an empty static method: the attribute read raises its error
            return false;
        }
        return is_ours(nb::steal(wrapped), self, ours);
    }
    return false;
}

nb::object make_function(FunctionSpec spec, ClosureImpl impl, nb::handle closure) {
    return new_function(std::move(spec), nullptr, nullptr, impl, closure);
}

namespace {

nb::object overload_placeholder(Args&) {
    // typing's own text for a call of an overload declaration.
    raise(PyExc_NotImplementedError,
          "You should not call an overloaded function. A series of @overload-decorated functions outside a stub "
          "module should always be followed by an implementation that is not @overload-ed.");
}

}  // namespace

void declare_overloads(nb::handle implementation, std::vector<std::vector<Param>> signatures) {
    std::string name = utf8(nb::str(vx::getattr(implementation, "__name__")));
    nb::object qualname = vx::getattr(implementation, "__qualname__");
    nb::object module = vx::getattr(implementation, "__module__");
    // typing.overload files each declaration under module, qualified name and
    // first line; get_overloads() reads that table back, in insertion order.
    nb::object registry = vx::getattr(import("typing"), "_overload_registry");
    nb::object table = getitem(getitem(registry, module), qualname);
    if (PyDict_Check(table.ptr())) PyDict_Clear(table.ptr());
    Py_ssize_t index = 0;
    for (auto& params : signatures) {
        nb::object declaration = make_function(
            {name.c_str(), utf8(nb::str(qualname)), module, nullptr, std::move(params)}, overload_placeholder);
        if (PyObject_SetItem(table.ptr(), nb::int_(index++).ptr(), declaration.ptr()) < 0) throw_error_already_set();
    }
}

nb::object def(nb::module_& m, const char* name, std::vector<Param> params, Impl impl, const char* doc) {
    nb::object f = make_function({name, {}, vx::getattr(m, "__name__"), doc, std::move(params)}, impl);
    nb::setattr(m, name, f);
    return f;
}

}  // namespace vx
