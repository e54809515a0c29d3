#include <unistd.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>

#include "interop/interop.hpp"

namespace vx {

void throw_error_already_set() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void check_raisable(nb::handle exc, nb::handle cause) {
    if (!PyExceptionInstance_Check(exc.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    if (cause.is_valid() && !cause.is_none() && !PyExceptionInstance_Check(cause.ptr()))
        raise(PyExc_TypeError, "exception causes must derive from BaseException");
}

static nb::object build(nb::handle cls, nb::handle text, nb::handle cause = nb::handle()) {
    PyObject* exc = PyObject_CallOneArg(cls.ptr(), text.ptr());
    if (!exc) throw_error_already_set();
    nb::object built = nb::steal(exc);
    check_raisable(built, cause);
    return built;
}

// Sets `exc` (a new exception) as the error being raised, as `raise exc` does
// in a def: an exception the host is handling at the call becomes its context.
static void set_raised(nb::object exc) { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr()); }

void raise(nb::handle cls, std::string_view message) { raise(cls, nb::str(message.data(), message.size())); }

void raise(nb::handle cls, nb::str message) {
    set_raised(build(cls, message));
    throw nb::python_error();
}

void raise_from(nb::handle cls, nb::str message, nb::handle cause) {
    nb::object exc = build(cls, message, cause);
    // As `raise X from cause` inside the handler: cause, context, suppressed context.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

void raise_from(nb::handle exc, nb::handle cause) {
    check_raisable(exc, cause);
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

void raise(Coded kind) {
    PyObject* exc = PyObject_CallNoArgs(coded(kind).ptr());
    if (!exc) throw_error_already_set();
    set_raised(nb::steal(exc));
    throw nb::python_error();
}

namespace {

constexpr Name coded_names[4] = {"RetrievalNotImplementedError", "RetrievalRuntimeError", "RetrievalTypeError",
                                 "RetrievalValueError"};
PyObject* coded_classes[4] = {nullptr, nullptr, nullptr, nullptr};  // kept for the process

}  // namespace

void bind_coded(nb::handle exceptions_module) {
    for (int i = 0; i < 4; ++i) {
        nb::object cls = vx::getattr(exceptions_module, coded_names[i]);
        Py_XSETREF(coded_classes[i], cls.release().ptr());
    }
}

nb::handle coded(Coded kind) {
    auto i = static_cast<int>(kind);
    if (!coded_classes[i]) {
        nb::object module = import("vexo_retrieval.exceptions");  // its top level binds them
        // Another extension built on the toolkit (the test probes) has its own
        // copy of these, which that top level does not reach.
        if (!coded_classes[i]) bind_coded(module);
    }
    return coded_classes[i];
}

void stop_iteration_to_runtime_error(const char* message) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* exc = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, message);
    PyObject* rt = PyErr_GetRaisedException();
    PyException_SetCause(rt, Py_NewRef(exc));
    PyException_SetContext(rt, exc);
    PyErr_SetRaisedException(rt);
}

namespace {

unsigned long main_thread_ident = 0;
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    park_if_ended_at_exit();
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

// Only the main thread holds the GIL once finalizing has begun, so a C++
// frame of ours running on another thread then is one being unwound.
void park_if_ended_at_exit() noexcept {
    if (!Py_IsFinalizing() || main_thread_ident == 0 || PyThread_get_thread_ident() == main_thread_ident) return;
    for (;;) pause();
}

void park_threads_ended_at_exit() {
    if (main_thread_ident != 0) return;
    nb::object main = Call()(import_from("threading", "main_thread"));
    main_thread_ident = nb::cast<unsigned long>(vx::getattr(main, "ident"));
    previous_terminate = std::set_terminate(on_terminate);
}

void set_python_error_from_current() noexcept {
    park_if_ended_at_exit();
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        // nanobind throws this after a host call that failed (nb::str out of
        // memory, say), with the host's error still set: that error is the cause.
        if (PyErr_Occurred()) return;
        // nanobind's own conversions: keep their meaning as the host's built-in errors.
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

namespace detail {

InternSlot intern_slots[kInternSlots];

PyObject* intern_slow(const char* s) {
    // Open addressing over the table from the text's own slot; past a few
    // probes, a map.
    constexpr std::size_t kMaxProbe = 8;
    static std::unordered_map<const char*, PyObject*> overflow;
    std::size_t pos = intern_slot(s);
    for (std::size_t i = 0; i < kMaxProbe; ++i) {
        InternSlot& slot = intern_slots[(pos + i) & (kInternSlots - 1)];
        if (slot.key == s) return slot.value;
        if (!slot.key) {
            PyObject* o = PyUnicode_InternFromString(s);
            if (!o) throw_error_already_set();
            slot = {s, o};  // kept for the process
            return o;
        }
    }
    auto it = overflow.find(s);
    if (it != overflow.end()) return it->second;
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw_error_already_set();
    overflow.emplace(s, o);
    return o;
}

}  // namespace detail

nb::object import(const char* name) {
    // PyImport_ImportModule would call the `__import__` of the calling frame's
    // built-ins, which a restricted frame may lack: go to the import system itself.
    nb::str full(name);
    PyObject* m = PyImport_GetModule(full.ptr());
    if (m && m != Py_None) return nb::steal(m);
    Py_XDECREF(m);  // None: a blocked import, which the import system reports
    if (PyErr_Occurred()) throw_error_already_set();
    PyObject* top = PyImport_ImportModuleLevelObject(full.ptr(), nullptr, nullptr, nullptr, 0);
    if (!top) throw_error_already_set();
    Py_DECREF(top);
    m = PyImport_GetModule(full.ptr());
    if (!m) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", name);
        throw_error_already_set();
    }
    return nb::steal(m);
}

// The interpreter's built-ins as they were when first asked for (the package's
// import asks at once): a copy, so later rebinding in `builtins` is not seen.
// The collector does not track it, so host code cannot find it (gc.get_objects)
// and empty it while a built-in handed out from it is in use.
static PyObject* builtins_snapshot() {
    static PyObject* copy = nullptr;
    if (!copy) {
        PyObject* module = PyImport_GetModule(intern("builtins"));  // always loaded
        if (!module) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "the builtins module is not loaded");
            throw_error_already_set();
        }
        copy = PyDict_Copy(PyModule_GetDict(module));  // kept for the process
        Py_DECREF(module);
        if (!copy) throw_error_already_set();
        PyObject_GC_UnTrack(copy);
    }
    return copy;
}

nb::handle builtin(Name name) {
    PyObject* value = PyDict_GetItemWithError(builtins_snapshot(), intern(name));
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
        throw_error_already_set();
    }
    return value;
}

nb::object import_from(const char* module, Name name) {
    nb::object mod = import(module);
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(mod.ptr(), intern(name), &value) < 0) throw_error_already_set();
    if (value) return nb::steal(value);
    // As the interpreter does: a submodule of that name, else ImportError.
    std::string full = std::string(module) + "." + name.c_str();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* sub = PyDict_GetItemString(modules, full.c_str());
    if (sub) return nb::borrow(sub);
    PyObject* path = nullptr;
    if (PyObject_GetOptionalAttr(mod.ptr(), intern("__file__"), &path) < 0) PyErr_Clear();
    nb::object file = path ? nb::steal(path) : nb::none();
    nb::object msg = nb::steal(
        file.is_none() || !PyUnicode_Check(file.ptr())
            ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name.c_str(), module)
            : PyUnicode_FromFormat("cannot import name '%s' from '%s' (%U)", name.c_str(), module, file.ptr()));
    if (!msg.is_valid()) throw_error_already_set();
    nb::str modname(module);
    PyErr_SetImportError(msg.ptr(), modname.ptr(), file.is_none() ? nullptr : file.ptr());
    throw_error_already_set();
}

nb::str fill(const char* text, const nb::handle* values, std::size_t n) {
    if (n == 0 && !std::strpbrk(text, "{}")) {  // a fixed text as it is written
        PyObject* fixed = PyUnicode_FromString(text);
        if (!fixed) throw_error_already_set();
        return nb::steal<nb::str>(fixed);
    }
    nb::list pieces = vx::new_list();
    std::string literal;
    auto append = [&](PyObject* piece) {
        if (!piece) throw_error_already_set();
        pieces.append(nb::steal(piece));
    };
    auto flush = [&] {
        if (!literal.empty())
            append(PyUnicode_DecodeUTF8(literal.data(), static_cast<Py_ssize_t>(literal.size()), nullptr));
        literal.clear();
    };
    std::size_t next = 0;
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c == '{' && text[i + 1] == '}' && next < n) {  // the template was checked: a hole per value
            flush();
            append(PyObject_Format(values[next++].ptr(), intern("")));
            ++i;
        } else {
            literal += c;
            if ((c == '{' || c == '}') && text[i + 1] == c) ++i;  // a doubled brace stands for one
        }
    }
    flush();
    PyObject* joined = PyUnicode_Join(intern(""), pieces.ptr());
    if (!joined) throw_error_already_set();
    return nb::steal<nb::str>(joined);
}

nb::object Globals::operator[](Name name) const {
    PyObject* v = dict_ ? PyDict_GetItemWithError(dict_, intern(name)) : nullptr;
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
        throw_error_already_set();
    }
    return nb::borrow(v);
}

// manager().get_logger(name).
static nb::object get_logger(nb::handle manager_cls, nb::handle name) {
    PyObject* manager = PyObject_CallNoArgs(manager_cls.ptr());
    if (!manager) throw_error_already_set();
    nb::object m = nb::steal(manager);
    PyObject* r = PyObject_CallMethodOneArg(m.ptr(), intern("get_logger"), name.ptr());
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

nb::object keep_class_logger(nb::handle self, nb::handle manager, Name attr) {
    nb::object logger = get_logger(manager, vx::getattr(self.type(), "__name__"));
    vx::setattr(self, attr, logger);
    return logger;
}

nb::object module_logger(nb::module_& m, Name attr, Loggers from) {
    nb::object name = vx::getattr(m, "__name__");
    nb::object logger = from == Loggers::Standard ? call1(import_from("logging", "getLogger"), name)
                                                  : get_logger(vx::getattr(m, "LoggerManager"), name);
    vx::setattr(m, attr, logger);
    return logger;
}

static Name level_method(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warning: return "warning";
        case Level::Error: break;
    }
    return "error";
}

void log(nb::handle logger, Level level, nb::handle message) {
    Call().arg(message).method(logger, level_method(level));
}

void log(nb::handle logger, Level level, const Call& call) { call.method(logger, level_method(level)); }

void detail::log_lazily(nb::handle logger, Level level, const char* format, const nb::handle* values, std::size_t n) {
    PyObject* text = PyUnicode_FromString(format);
    if (!text) throw_error_already_set();
    nb::object held = nb::steal(text);
    Call call;
    call.arg(held);
    for (std::size_t i = 0; i < n; ++i) call.arg(values[i]);
    call.method(logger, level_method(level));
}

}  // namespace vx
