// Probes of the toolkit's host operations, one each, for
// tests/test_interop_host.py; with the hooks of the class Probe (defined by
// the functions' probes, before these).
#include <cstddef>
#include <optional>
#include <string>

#include "probes.hpp"

namespace vexo_testing {

namespace {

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
// vx::for_each_entry calling fn(key, value), then appending (key, value) to
// `sink`: after fn returns, so a pair fn freed from the dict must still be held.
nb::object probe_for_each_entry(vx::Args& a) {
    nb::list sink = nb::borrow<nb::list>(a["sink"]);
    vx::for_each_entry(a["mapping"], [&](nb::handle key, nb::handle value) {
        vx::call2(a["fn"], key, value);
        sink.append(nb::make_tuple(key, value));
    });
    return nb::none();
}
// vx::require_positive_int with the policy named "as_ints" or "refused"; the
// value back when it passes.
constexpr char kNotPositive[] = "`n` must be a positive integer. Pass an integer greater than zero and retry.";
nb::object probe_require_positive_int(vx::Args& a) {
    std::string policy = nb::str(a["bools"]).c_str();
    vx::require_positive_int(a["value"], kNotPositive, policy == "as_ints" ? vx::Bools::AsInts : vx::Bools::Refused);
    return nb::borrow(a["value"]);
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

nb::object probe_call2(vx::Args& a) { return vx::call2(a["fn"], a["a"], a["b"]); }

// raise cls(message) from cause, the error built first.
nb::object probe_raise_built(vx::Args& a) { vx::raise_from(vx::call1(a["cls"], a["message"]), a["cause"]); }

// obj.value through one InstanceAttr kept across calls, as module code keeps
// one; the second with getattr's fallback.
vx::InstanceAttr probe_value_of("value");
nb::object probe_instance_attr(vx::Args& a) { return probe_value_of(a["obj"]); }
nb::object probe_instance_attr_or(vx::Args& a) { return probe_value_of(a["obj"], a["fallback"]); }

vx::Kept probe_hook_fn;         // Probe._hook as its class body defined it
vx::Kept probe_static_hook_fn;  // the function Probe._static_hook wraps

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

}  // namespace

void define_host_probes(nb::module_& m) {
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
    vx::def(m, "for_each_entry", {"mapping", "fn", "sink"}, probe_for_each_entry);
    vx::def(m, "require_positive_int", {"value", "bools"}, probe_require_positive_int);
    vx::def(m, "any_of", {"iterable", "pred"}, probe_any_of);
    vx::def(m, "unequal_to_itself", {"obj"}, probe_unequal_to_itself);
    vx::def(m, "is_iterator", {"obj"}, probe_is_iterator);
    vx::def(m, "index", {"value"}, probe_index);
    vx::def(m, "isinstance", {"obj", "cls"}, probe_isinstance);
    vx::def(m, "substring", {"text", "begin", "n"}, probe_substring);
    vx::def(m, "buffer_size", {"obj"}, probe_buffer_size);
    vx::def(m, "code_points", {"text"}, probe_code_points);
    vx::def(m, "replace", {"text", "old", "new"}, probe_replace);
    vx::def(m, "masked", {"text", "secret", "mask"}, probe_masked);
    vx::def(m, "utf8", {"text"}, probe_utf8);
    vx::def(m, "to_list", {"iterable"}, probe_to_list);
    vx::def(m, "true_divide", {"a", "b"}, probe_true_divide);
    vx::def(m, "kwargs_of", {"callee", "value"}, probe_kwargs_of);
    vx::def(m, "keywords", {"callee", "which", vx::arg("extra", nb::none())}, probe_keywords);
    vx::def(m, "call2", {"fn", "a", "b"}, probe_call2);
    vx::def(m, "raise_built", {"cls", "message", "cause"}, probe_raise_built);
    vx::def(m, "instance_attr", {"obj"}, probe_instance_attr);
    vx::def(m, "instance_attr_or", {"obj", "fallback"}, probe_instance_attr_or);
    // The hooks of Probe as its class body defined them.
    nb::object probe_dict = vx::getattr(m.attr("Probe"), "__dict__");
    probe_hook_fn = vx::getitem(probe_dict, nb::str("_hook"));
    probe_static_hook_fn = vx::getattr(vx::getitem(probe_dict, nb::str("_static_hook")), "__func__");
    vx::def(m, "is_own_hook", {"obj"}, probe_is_own_hook);
    vx::def(m, "is_own_static_hook", {"obj"}, probe_is_own_static_hook);
    vx::def(m, "hook", {"obj", vx::arg("use", true)}, probe_hook_state);
}

}  // namespace vexo_testing
