// Probes of the interop toolkit, for the test suite: C++ coroutines and
// methods with Python's calling rules, used from the host's side.
#include <exception>

#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Coro await_one(vx::Args a) { co_return co_await a[0]; }

vx::Coro await_all(vx::Args a) {
    vx::Local results = nb::list();
    nb::handle awaitables = a[0];  // the frame's own *args tuple
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(awaitables.ptr()); ++i) {
        nb::object value = co_await nb::handle(PyTuple_GET_ITEM(awaitables.ptr(), i));
        if (PyList_Append(results.ptr(), value.ptr()) < 0) vx::throw_error_already_set();
    }
    co_return results.object();
}

// Awaits and wraps an ordinary failure into a coded error, keeping it as cause.
vx::Coro wrap_errors(vx::Args a) {
    nb::object failure;
    try {
        co_return co_await a[0];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = vx::exception_value(e);
    }
    vx::raise_from(vx::coded(vx::Coded::Runtime), "The awaited call failed. Check the awaited call and retry.",
                   failure);
}

// Appends "released" to a list when the frame is destroyed, however it ends.
struct Release {
    nb::handle sink;  // one of the frame's arguments, which outlive it
    ~Release() {
        PyObject* exc = PyErr_GetRaisedException();
        if (PyList_Append(sink.ptr(), nb::str("released").ptr()) < 0) PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
};

vx::Coro guarded(vx::Args a) {
    Release guard{a[1]};
    co_return co_await a[0];
}

// acquire(); try: await x; finally: release() — without a co_await in a handler.
vx::Coro locked(vx::Args a) {
    nb::handle lock = a[0];
    co_await vx::getattr(lock, "acquire")();
    nb::object result;
    std::exception_ptr error;
    try {
        result = co_await a[1];
    } catch (...) {
        error = std::current_exception();
    }
    vx::getattr(lock, "release")();
    if (error) std::rethrow_exception(error);
    co_return result;
}

vx::Coro raise_stop(vx::Args) {
    PyErr_SetNone(PyExc_StopIteration);
    vx::throw_error_already_set();
    co_return nb::none();
}

vx::Coro count_awaits(vx::Args a) {
    // Awaits factory() n times: the shape the bridge benchmark measures.
    Py_ssize_t n = nb::cast<Py_ssize_t>(a[0]);
    for (Py_ssize_t i = 0; i < n; ++i) co_await a[1]();
    co_return nb::int_(n);
}

// The floor of fusion: read every id and write every score, nothing else.
nb::object touch_ids_and_scores(vx::Args& a) {
    nb::object value = nb::float_(0.5);
    PyObject* score = vx::intern("score");
    vx::for_each(a[0], [&](nb::handle list) {
        vx::for_each(list, [&](nb::handle item) {
            vx::getattr(item, "id");
            if (PyObject_SetAttr(item.ptr(), score, value.ptr()) < 0) vx::throw_error_already_set();
        });
    });
    return nb::none();
}

nb::object raise_coded(vx::Args& a) {
    static const char* kinds[] = {"not_implemented", "runtime", "type", "value"};
    std::string kind = nb::str(a[0]).c_str();
    for (int i = 0; i < 4; ++i)
        if (kind == kinds[i]) vx::raise(vx::coded(static_cast<vx::Coded>(i)), nb::str(a[1]).c_str());
    vx::raise(PyExc_ValueError, "unknown kind");
}

nb::object probe_bind(vx::Args& a) {
    nb::dict out;
    const char* names[] = {"self", "a", "b", "args", "c", "d", "kwargs"};
    for (std::size_t i = 0; i < a.size(); ++i) out[names[i]] = a[i];
    return out;
}

// Awaits the instance's `_hook`, looked up at call time.
vx::Coro probe_run(vx::Args a) { co_return co_await vx::getattr(a[0], "_hook")(a[1]); }

vx::Coro probe_hook(vx::Args a) {
    PyObject* r = PyNumber_Multiply(a[1].ptr(), nb::int_(2).ptr());
    if (!r) vx::throw_error_already_set();
    co_return nb::steal(r);
}

// A field validator of a model built from C++: refuses negative limits.
nb::object check_limit(vx::Args& a) {
    // a: cls, value
    int negative = PyObject_RichCompareBool(a[1].ptr(), nb::int_(0).ptr(), Py_LT);
    if (negative < 0) vx::throw_error_already_set();
    if (negative) vx::raise(PyExc_ValueError, "limit must not be negative");
    return nb::borrow(a[1]);
}

}  // namespace

VX_MODULE("vexo_retrieval._testing", false) {
    m.attr("__doc__") = "Probes of the interop toolkit, for tests.";
    vx::def(m, "await_one", {"awaitable"}, await_one);
    vx::def(m, "await_all", {vx::varargs("awaitables")}, await_all);
    vx::def(m, "wrap_errors", {"awaitable"}, wrap_errors);
    vx::def(m, "guarded", {"awaitable", "sink"}, guarded);
    vx::def(m, "locked", {"lock", "awaitable"}, locked);
    vx::def(m, "raise_stop", {}, raise_stop);
    vx::def(m, "count_awaits", {"n", "factory"}, count_awaits);
    vx::def(m, "raise_coded", {"kind", "message"}, raise_coded);
    vx::def(m, "touch_ids_and_scores", {"doc_lists"}, touch_ids_and_scores);

    vx::ClassBody body("vexo_retrieval._testing", "Probe", "A class of C++ methods on a Python base.");
    body.def("bind", {"self", "a", vx::arg("b", 2), vx::varargs("args"), vx::kwonly("c"), vx::kwonly("d", 4),
                      vx::kwargs("kwargs")},
             probe_bind)
        .def("run", {"self", "value"}, probe_run)
        .def("_hook", {"self", "value"}, probe_hook);
    nb::object component = vx::import_from("vexo_core.schema", "Component");
    m.attr("Probe") = vx::make_class(body, nb::make_tuple(component));

    // A string enumeration and a validated model, built from C++.
    vx::ClassBody mode("vexo_retrieval._testing", "Mode", "A string enumeration.");
    mode.attr("FAST", nb::str("fast")).attr("SLOW", nb::str("slow"));
    nb::object str_enum = vx::import_from("enum", "StrEnum");
    nb::object mode_cls = vx::make_class(mode, nb::make_tuple(str_enum));
    m.attr("Mode") = mode_cls;

    nb::object pydantic = vx::import("pydantic");
    vx::ClassBody settings("vexo_retrieval._testing", "Settings", "A validated model.");
    nb::dict annotations;
    annotations["name"] = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    annotations["limit"] = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    annotations["mode"] = mode_cls;
    settings.attr("__annotations__", annotations);
    settings.attr("limit", vx::Call().kw("default", nb::int_(10)).kw("ge", nb::int_(-5))(vx::getattr(pydantic, "Field")));
    settings.attr("mode", vx::getattr(mode_cls, "FAST"));
    nb::object validator = settings.function("_check_limit", {"cls", "value"}, check_limit);
    nb::object as_classmethod = nb::steal(PyClassMethod_New(validator.ptr()));
    settings.attr("_check_limit", vx::Call().arg(nb::str("limit"))(vx::getattr(pydantic, "field_validator"))(as_classmethod));
    m.attr("Settings") = vx::make_class(settings, nb::make_tuple(vx::getattr(pydantic, "BaseModel")));
}
