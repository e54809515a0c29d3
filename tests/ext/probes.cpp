// Probes of the toolkit's functions, coroutines, classes and host operations.
#include <exception>
#include <optional>
#include <ranges>
#include <string>
#include <utility>

#include "probes.hpp"

namespace vexo_testing {

namespace {

vx::Coro await_one(vx::Args a) { co_return co_await a["awaitable"]; }

vx::Coro await_all(vx::Args a) {
    vx::Local results = vx::new_list();
    nb::handle awaitables = a["awaitables"];  // the frame's own *args tuple
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(awaitables.ptr()); ++i) {
        nb::object value = co_await nb::handle(PyTuple_GET_ITEM(awaitables.ptr(), i));
        if (PyList_Append(results.ptr(), value.ptr()) < 0) vx::throw_error_already_set();
    }
    co_return results.object();
}

// Awaits and wraps an ordinary failure into a coded error, keeping it as cause.
vx::Coro wrap_errors(vx::Args a) {
    vx::Outcome r = co_await vx::attempt(a["awaitable"]);
    co_return vx::recover(r, [](nb::handle failure) -> nb::object {
        vx::raise_from(vx::Coded::Runtime, "The awaited call failed. Check the awaited call and retry.", failure);
    });
}

vx::Coro guarded(vx::Args a) {
    Release guard{a["sink"]};
    co_return co_await a["awaitable"];
}

// acquire(); try: await x; finally: release() — without a co_await in a handler.
vx::Coro locked(vx::Args a) {
    nb::handle lock = a["lock"];
    co_await vx::Call().method(lock, "acquire");
    nb::object result;
    std::exception_ptr error;
    try {
        result = co_await a["awaitable"];
    } catch (...) {
        error = std::current_exception();
    }
    vx::getattr(lock, "release")();
    if (error) std::rethrow_exception(error);
    co_return result;
}

vx::Coro raise_stop(vx::Args) {
    vx::raise(PyExc_StopIteration, "stop");
    co_return nb::none();
}

vx::Coro count_awaits(vx::Args a) {
    // Awaits factory() n times: the shape the bridge benchmark measures.
    Py_ssize_t n = nb::cast<Py_ssize_t>(a["n"]);
    for (Py_ssize_t i = 0; i < n; ++i) co_await a["factory"]();
    co_return nb::int_(n);
}

// The floor of fusion: read every id and write every score, nothing else.
nb::object touch_ids_and_scores(vx::Args& a) {
    nb::object value = nb::float_(0.5);
    vx::for_each(a["doc_lists"], [&](nb::handle list) {
        vx::for_each(list, [&](nb::handle item) {
            vx::getattr(item, "id");
            vx::setattr(item, "score", value);
        });
    });
    return nb::none();
}

nb::object raise_coded(vx::Args& a) {
    static const char* kinds[] = {"not_implemented", "runtime", "type", "value"};
    std::string kind = nb::str(a["kind"]).c_str();
    for (int i = 0; i < 4; ++i)
        if (kind == kinds[i]) vx::raise(static_cast<vx::Coded>(i), nb::str(a["message"]));
    vx::raise(PyExc_ValueError, "unknown kind");
}

// ---------------------------------------------------------------------------
// Host operations of the toolkit, one probe each.

nb::object probe_get(vx::Args& a) { return vx::get(a["mapping"], a["key"], a["fallback"]); }
nb::object probe_pop(vx::Args& a) { return vx::pop(a["mapping"], a["key"]); }
nb::object probe_strips_to_nothing(vx::Args& a) { return nb::bool_(vx::strips_to_nothing(a["value"])); }
nb::object probe_has_non_space(vx::Args& a) { return nb::bool_(vx::has_non_space(a["text"])); }
nb::object probe_slice(vx::Args& a) { return vx::slice(a["seq"], a["start"], a["stop"]); }
nb::object probe_format(vx::Args& a) { return vx::format(a["value"], nb::str(a["spec"]).c_str()); }
// getattr(obj, name, fallback) with a name fixed at build time, as module code
// names attributes: one of the names the test asks for.
nb::object probe_getattr(vx::Args& a) {
    static constexpr vx::Name names[] = {"missing", "__class__", "broken"};
    std::string wanted = nb::str(a["name"]).c_str();
    for (vx::Name name : names)
        if (wanted == name.c_str()) return vx::getattr(a["obj"], name, a["fallback"]);
    vx::raise(PyExc_ValueError, "no such probe name");
}
nb::object probe_getattr_named(vx::Args& a) { return vx::getattr(a["obj"], a["name"], a["fallback"]); }
nb::object probe_find(vx::Args& a) {
    return nb::int_(vx::find(a["text"], a["sub"], nb::cast<Py_ssize_t>(a["start"]), nb::cast<Py_ssize_t>(a["end"])));
}
nb::object probe_any_of(vx::Args& a) {
    return nb::bool_(
        vx::any_of(a["iterable"], [&](nb::handle item) { return vx::truthy(vx::call1(a["pred"], item)); }));
}
nb::object probe_unequal_to_itself(vx::Args& a) { return nb::bool_(vx::unequal_to_itself(a["obj"])); }
nb::object probe_is_iterator(vx::Args& a) { return nb::bool_(vx::is_iterator(a["obj"])); }
nb::object probe_for_each_item(vx::Args& a) {
    vx::for_each_item(a["mapping"], [&](nb::handle key, nb::handle value) { vx::call2(a["fn"], key, value); });
    return nb::none();
}
nb::object probe_unpack(vx::Args& a) { return vx::to_list(vx::unpack(a["value"], nb::cast<std::size_t>(a["n"]))); }
// (index(value), the small int it is or None)
nb::object probe_index(vx::Args& a) {
    nb::int_ i = vx::index(a["value"]);
    std::optional<long long> v = vx::small_int(i);
    return nb::make_tuple(i, v ? nb::object(nb::int_(*v)) : nb::none());
}
nb::object probe_isinstance(vx::Args& a) { return nb::bool_(vx::isinstance(a["obj"], a["cls"])); }
nb::object probe_substring(vx::Args& a) {
    return vx::substring(a["text"], nb::cast<std::size_t>(a["begin"]), nb::cast<std::size_t>(a["n"]));
}
// str(code points of text) round trip, with a prefix kept in the buffer.
nb::object probe_code_points(vx::Args& a) {
    std::u32string out = U"<";
    vx::append_code_points(a["text"], out);
    return nb::make_tuple(nb::int_(out.size() - 1), vx::str_from_code_points(std::u32string_view(out).substr(1)));
}
nb::object probe_replace(vx::Args& a) { return vx::replace(a["text"], a["old"], a["new"]); }
nb::object probe_masked(vx::Args& a) { return vx::masked(a["text"], a["secret"], a["mask"]); }
// utf8 and back: the C++ copy of the text, as a str again.
nb::object probe_utf8(vx::Args& a) {
    std::string text = vx::utf8(a["text"]);
    return nb::str(text.data(), text.size());
}
nb::object probe_to_list(vx::Args& a) { return vx::to_list(a["iterable"]); }
nb::object probe_true_divide(vx::Args& a) { return vx::true_divide(a["a"], a["b"]); }
nb::object probe_buffer_size(vx::Args& a) {
    vx::Buffer buffer(a["obj"]);
    return nb::int_(buffer.bytes().size());
}
nb::object probe_returns_none(vx::Args&) { return nb::none(); }

// kwargs_of(value), handed on as a call's **kwargs: the keywords the callee receives.
nb::object probe_kwargs_of(vx::Args& a) { return vx::Call().extra(vx::kwargs_of(a["value"]))(a["callee"]); }

// callee(...) with the keyword names of case `which`, in that order: the
// cases share names in other orders and numbers, so the names one case passes
// must never be taken for another's.
nb::object probe_keywords(vx::Args& a) {
    nb::handle callee = a["callee"];
    nb::int_ one(1), two(2), three(3);
    switch (nb::cast<int>(a["which"])) {
        case 0: return vx::Call().kw("a", one).kw("b", two)(callee);
        case 1: return vx::Call().kw("b", one).kw("a", two)(callee);
        case 2: return vx::Call().kw("a", one)(callee);
        case 3: return vx::Call().arg(one).kw("a", two).kw("b", three)(callee);
        case 4: return vx::Call().kw("a", one).extra(vx::kwargs_of(a["extra"]))(callee);
        default: return vx::Call().kw("a", one).extra(a["extra"])(callee);  // the value as given
    }
}

// count(n, hook): an iterator of 0 .. n-1 whose steps call hook(i) first
// (state: [next value, n, hook]).
nb::object count_step(nb::handle state) {
    nb::list s = nb::borrow<nb::list>(state);
    nb::object i = s[0];
    if (!vx::compare(i, s[1], Py_LT)) return nb::object();
    if (!s[2].is_none()) vx::call1(s[2], i);
    s[0] = i + nb::int_(1);
    return i;
}
nb::object probe_count(vx::Args& a) {
    nb::list state = vx::new_list();
    state.append(nb::int_(0));
    state.append(a["n"]);
    state.append(a["hook"]);
    return vx::make_iterator(state, count_step);
}
nb::object probe_next(vx::Args& a) {
    nb::object item = vx::next(a["iterator"]);
    return item.is_valid() ? nb::make_tuple(item) : nb::make_tuple();
}

// hold(value, rebuild=None, args=None): a holder of a C++ Counted keeping the
// int `value`, made again by rebuild(*args), or by hold(value) by default.
// held_value(holder): its value when it holds a Counted, else None; the
// number of Counted values destroyed so far is `destroyed()`.
struct Counted {
    static inline long destroyed = 0;
    long value;
    ~Counted() { ++destroyed; }
};
vx::Kept hold_fn;
nb::object probe_hold(vx::Args& a) {
    nb::handle value = a["value"], rebuild = a["rebuild"];
    nb::object args = a["args"].is_none() ? nb::object(nb::make_tuple(value)) : nb::borrow(a["args"]);
    auto counted = std::make_unique<Counted>();
    counted->value = nb::cast<long>(value);
    return vx::hold(std::move(counted), rebuild.is_none() ? nb::handle(hold_fn) : rebuild, args);
}
nb::object probe_hold_text(vx::Args& a) {
    return vx::hold(std::make_unique<std::string>(vx::utf8(a["text"])), hold_fn, nb::make_tuple(0));
}
nb::object probe_held_value(vx::Args& a) {
    const Counted* c = vx::held<Counted>(a["holder"]);
    return c ? nb::object(nb::int_(c->value)) : nb::none();
}
nb::object probe_destroyed(vx::Args&) { return nb::int_(Counted::destroyed); }

// The exception that vx::Outcome::current() records for a host error or a C++ one.
nb::object probe_caught(vx::Args& a) {
    std::string kind = nb::str(a["kind"]).c_str();
    try {
        if (kind == "host") vx::raise(PyExc_KeyError, "host");
        throw std::length_error("cpp");
    } catch (...) {
        return nb::borrow(vx::Outcome::current().error());
    }
}

nb::object probe_bind(vx::Args& a) {
    nb::dict out = vx::new_dict();
    out["self"] = a["self"];
    out["a"] = a["a"];
    out["b"] = a["b"];
    out["args"] = a["args"];
    out["c"] = a["c"];
    out["d"] = a["d"];
    out["kwargs"] = a["kwargs"];
    return out;
}

// Awaits the instance's `_hook`, looked up at call time.
vx::Coro probe_run(vx::Args a) { co_return co_await vx::Call().arg(a["value"]).method(a["self"], "_hook"); }

vx::Coro probe_hook(vx::Args a) { co_return a["value"] * nb::int_(2); }

vx::Kept probe_hook_fn;         // Probe._hook as its class body defined it
vx::Kept probe_static_hook_fn;  // the function Probe._static_hook wraps

nb::object probe_static_hook(vx::Args& a) { return a["value"]; }

nb::object probe_call2(vx::Args& a) { return vx::call2(a["fn"], a["a"], a["b"]); }

// raise cls(message) from cause, the error built first.
nb::object probe_raise_built(vx::Args& a) { vx::raise_from(vx::call1(a["cls"], a["message"]), a["cause"]); }

// obj.value through one InstanceAttr kept across calls, as module code keeps
// one; the second with getattr's fallback.
vx::InstanceAttr probe_value_of("value");
nb::object probe_instance_attr(vx::Args& a) { return probe_value_of(a["obj"]); }
nb::object probe_instance_attr_or(vx::Args& a) { return probe_value_of(a["obj"], a["fallback"]); }

nb::object probe_is_own_hook(vx::Args& a) { return nb::bool_(vx::Hook(a["obj"], "_hook", probe_hook_fn).own()); }
nb::object probe_is_own_static_hook(vx::Args& a) {
    return nb::bool_(vx::Hook(a["obj"], "_static_hook", probe_static_hook_fn).own());
}

// (whether obj._hook is ours, what it resolved to), twice, when `use` is
// true; None without asking: the hook is read once, on first use.
nb::object probe_hook_state(vx::Args& a) {
    vx::Hook hook(a["obj"], "_hook", probe_hook_fn);
    if (!vx::truthy(a["use"])) return nb::none();
    bool own = hook.own();
    nb::object bound = nb::borrow(hook.bound());
    return nb::make_tuple(nb::bool_(own), bound, nb::bool_(hook.own()), nb::borrow(hook.bound()));
}

// ("ok", value) or ("error", exception) of running call() in plain code.
nb::object probe_attempt_call(vx::Args& a) {
    nb::handle call = a["call"];
    vx::Outcome r = vx::attempt([&] { return call(); });
    if (r) return nb::make_tuple("ok", r.value());
    return nb::make_tuple("error", r.error());
}

// The swallowed-failure policy over call(): its result, or fallback(error).
nb::object probe_recover(vx::Args& a) {
    nb::handle call = a["call"], fallback = a["fallback"];
    vx::Outcome r = vx::attempt([&] { return call(); });
    return vx::recover(r, [&](nb::handle error) { return vx::call1(fallback, error); });
}

// The same policy over an await, from a coroutine body.
vx::Coro probe_recover_await(vx::Args a) {
    nb::handle fallback = a["fallback"];
    vx::Outcome r = co_await vx::attempt(a["awaitable"]);
    co_return vx::recover(r, [&](nb::handle error) { return vx::call1(fallback, error); });
}

// vx::log at each level name, with a message or with a message, its
// %-arguments and extra= fields.
nb::object probe_log(vx::Args& a) {
    static constexpr std::pair<const char*, vx::Level> levels[] = {{"debug", vx::Level::Debug},
                                                                   {"info", vx::Level::Info},
                                                                   {"warning", vx::Level::Warning},
                                                                   {"error", vx::Level::Error}};
    std::string wanted = nb::str(a["level"]).c_str();
    for (const auto& [name, level] : levels) {
        if (wanted != name) continue;
        if (a["args"].is_none()) {
            vx::log(a["logger"], level, a["message"]);
        } else {
            vx::Call call;
            call.arg(a["message"]);
            vx::for_each(a["args"], [&](nb::handle v) { call.arg(v); });
            vx::log(a["logger"], level, call.kw("extra", a["extra"]));
        }
        return nb::none();
    }
    vx::raise(PyExc_ValueError, "no such level");
}

// to_list of a C++ range: the items of a host list picked in reverse order
// through a view, and the held items of any iterable (to_vector) as a list.
nb::object probe_lists(vx::Args& a) {
    std::vector<nb::object> items = vx::to_vector(a["iterable"]);
    nb::list reversed = vx::to_list(items | std::views::reverse);
    nb::list picked = vx::to_list(std::views::iota(std::size_t{0}, items.size()) |
                                  std::views::transform([&](std::size_t i) { return items[i].ptr(); }));
    return nb::make_tuple(vx::to_list(items), reversed, picked);
}

// A checked template filled with two values, braces doubled around the first.
constexpr char kTwoHoles[] = "{{{}}} and {}: {} left";
nb::object probe_fill(vx::Args& a) { return vx::message(kTwoHoles, a["first"], a["second"], nb::int_(0)); }

}  // namespace

void define_probes(nb::module_& m) {
    vx::type_var(m, "Item");
    vx::type_var(m, "Number", reinterpret_cast<PyObject*>(&PyFloat_Type));
    vx::def(m, "await_one", {"awaitable"}, await_one);
    vx::def(m, "await_all", {vx::varargs("awaitables")}, await_all);
    vx::def(m, "wrap_errors", {"awaitable"}, wrap_errors);
    vx::def(m, "guarded", {"awaitable", "sink"}, guarded);
    vx::def(m, "locked", {"lock", "awaitable"}, locked);
    vx::def(m, "raise_stop", {}, raise_stop);
    vx::def(m, "count_awaits", {"n", "factory"}, count_awaits);
    vx::def(m, "raise_coded", {"kind", "message"}, raise_coded);
    vx::def(m, "fill", {"first", "second"}, probe_fill);
    vx::def(m, "touch_ids_and_scores", {"doc_lists"}, touch_ids_and_scores);
    vx::def(m, "get", {"mapping", "key", "fallback"}, probe_get);
    vx::def(m, "pop", {"mapping", "key"}, probe_pop);
    vx::def(m, "strips_to_nothing", {"value"}, probe_strips_to_nothing);
    vx::def(m, "has_non_space", {"text"}, probe_has_non_space);
    vx::def(m, "slice", {"seq", "start", "stop"}, probe_slice);
    vx::def(m, "format", {"value", "spec"}, probe_format);
    vx::def(m, "getattr_or", {"obj", "name", "fallback"}, probe_getattr);
    vx::def(m, "getattr_named", {"obj", "name", "fallback"}, probe_getattr_named);
    vx::def(m, "find", {"text", "sub", "start", "end"}, probe_find);
    vx::def(m, "unpack", {"value", "n"}, probe_unpack);
    vx::def(m, "for_each_item", {"mapping", "fn"}, probe_for_each_item);
    vx::def(m, "any_of", {"iterable", "pred"}, probe_any_of);
    vx::def(m, "unequal_to_itself", {"obj"}, probe_unequal_to_itself);
    vx::def(m, "is_iterator", {"obj"}, probe_is_iterator);
    vx::def(m, "index", {"value"}, probe_index);
    vx::def(m, "isinstance", {"obj", "cls"}, probe_isinstance);
    vx::def(m, "substring", {"text", "begin", "n"}, probe_substring);
    vx::def(m, "buffer_size", {"obj"}, probe_buffer_size);
    vx::def(m, "count", {"n", vx::arg("hook", nb::none())}, probe_count);
    vx::def(m, "next_or_nothing", {"iterator"}, probe_next);
    hold_fn = vx::def(m, "hold", {"value", vx::arg("rebuild", nb::none()), vx::arg("args", nb::none())}, probe_hold);
    vx::def(m, "hold_text", {"text"}, probe_hold_text);
    vx::def(m, "held_value", {"holder"}, probe_held_value);
    vx::def(m, "destroyed", {}, probe_destroyed);
    vx::def(m, "caught", {"kind"}, probe_caught);
    vx::def(m, "code_points", {"text"}, probe_code_points);
    vx::def(m, "replace", {"text", "old", "new"}, probe_replace);
    vx::def(m, "masked", {"text", "secret", "mask"}, probe_masked);
    vx::def(m, "utf8", {"text"}, probe_utf8);
    vx::def(m, "to_list", {"iterable"}, probe_to_list);
    vx::def(m, "true_divide", {"a", "b"}, probe_true_divide);
    vx::def(m, "kwargs_of", {"callee", "value"}, probe_kwargs_of);
    vx::def(m, "keywords", {"callee", "which", vx::arg("extra", nb::none())}, probe_keywords);
    // Docstrings composed from the parameters' own docs.
    vx::def(m, "documented",
            {vx::arg("query").ann("str").doc("The text to look for."), "undocumented",
             vx::arg("top_k", 5)
                 .ann("int")
                 .doc("How many results to keep, at least 1; the words of a long explanation wrap onto "
                      "further lines, each indented under the parameter's name. Defaults to 5."),
             vx::varargs("items").doc("Extra items, kept in order."),
             vx::kwonly("mode", "fast").doc("One of:\n- \"fast\": skip the check;\n- \"safe\": check first."),
             vx::kwargs("options").doc("Passed on to the store."), vx::returns("list[str]").doc("The texts found.")},
            probe_returns_none, "Search for the query.\n\nA second paragraph of the summary.");
    vx::def(m, "documented_args_only", {vx::arg("x").doc("A value.")}, probe_returns_none);
    vx::def(m, "summary_only", {"x"}, probe_returns_none, "Only a summary.");
    vx::def(m, "no_doc", {"x"}, probe_returns_none);

    vx::ClassBody body(m, "Probe", "A class of C++ methods on a Python base.");
    body.def("bind",
             {"self", "a", vx::arg("b", 2), vx::varargs("args"), vx::kwonly("c"), vx::kwonly("d", 4),
              vx::kwargs("kwargs")},
             probe_bind)
        .def("run", {"self", "value"}, probe_run)
        .def("_hook", {"self", "value"}, probe_hook)
        .def_static("_static_hook", {"value"}, probe_static_hook);
    nb::object component = vx::import_from("vexo_core.schema", "Component");
    m.attr("Probe") = vx::make_class(body, nb::make_tuple(component));
    probe_hook_fn = vx::getitem(vx::getattr(m.attr("Probe"), "__dict__"), nb::str("_hook"));
    probe_static_hook_fn =
        vx::getattr(vx::getitem(vx::getattr(m.attr("Probe"), "__dict__"), nb::str("_static_hook")), "__func__");
    vx::def(m, "call2", {"fn", "a", "b"}, probe_call2);
    vx::def(m, "raise_built", {"cls", "message", "cause"}, probe_raise_built);
    vx::def(m, "instance_attr", {"obj"}, probe_instance_attr);
    vx::def(m, "instance_attr_or", {"obj", "fallback"}, probe_instance_attr_or);
    vx::def(m, "is_own_hook", {"obj"}, probe_is_own_hook);
    vx::def(m, "is_own_static_hook", {"obj"}, probe_is_own_static_hook);
    vx::def(m, "hook", {"obj", vx::arg("use", true)}, probe_hook_state);
    vx::def(m, "attempt_call", {"call"}, probe_attempt_call);
    vx::def(m, "recover", {"call", "fallback"}, probe_recover);
    vx::def(m, "recover_await", {"awaitable", "fallback"}, probe_recover_await);
    vx::def(m, "log", {"logger", "level", "message", vx::arg("args", nb::none()), vx::arg("extra", nb::none())},
            probe_log);
    vx::def(m, "lists", {"iterable"}, probe_lists);
    // Two typed shapes of one method: a str gives an int, a list of str a list.
    vx::declare_overloads(
        vx::getattr(m.attr("Probe"), "run"),
        {{"self", vx::arg("value").ann("str"), vx::returns("int")},
         {"self", vx::arg("value").ann("list[str]"), vx::kwonly("flag", false).ann("bool"), vx::returns("list[int]")}});
}

}  // namespace vexo_testing
