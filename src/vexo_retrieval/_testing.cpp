// Probes of the interop toolkit, for the test suite: C++ coroutines and
// methods with Python's calling rules, used from the host's side.
#include <exception>
#include <optional>
#include <string>

#include <nanobind/stl/string.h>

#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Coro await_one(vx::Args a) { co_return co_await a["awaitable"]; }

vx::Coro await_all(vx::Args a) {
    nb::list results;
    nb::tuple awaitables = nb::borrow<nb::tuple>(a["awaitables"]);
    for (nb::handle aw : awaitables) results.append(co_await aw);
    co_return results;
}

// Awaits and wraps an ordinary failure into a coded error, keeping it as cause.
vx::Coro wrap_errors(vx::Args a) {
    nb::object failure;
    try {
        co_return co_await a["awaitable"];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = vx::exception_value(e);
    }
    vx::raise_from(vx::Coded::Runtime, "The awaited call failed. Check the awaited call and retry.", failure);
}

// Appends "released" to a list when the frame is destroyed, however it ends.
struct Release {
    nb::object sink;
    ~Release() {
        PyObject* exc = PyErr_GetRaisedException();
        if (PyList_Append(sink.ptr(), nb::str("released").ptr()) < 0) PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
};

vx::Coro guarded(vx::Args a) {
    Release guard{a["sink"]};
    co_return co_await a["awaitable"];
}

// acquire(); try: await x; finally: release() — without a co_await in a handler.
vx::Coro locked(vx::Args a) {
    nb::handle lock = a["lock"];
    co_await vx::getattr(lock, "acquire")();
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
nb::object probe_slice(vx::Args& a) { return vx::slice(a["seq"], a["start"], a["stop"]); }
nb::object probe_format(vx::Args& a) { return vx::format(a["value"], nb::str(a["spec"]).c_str()); }
nb::object probe_getattr(vx::Args& a) {
    return vx::getattr(a["obj"], nb::str(a["name"]).c_str(), a["fallback"]);
}
nb::object probe_unpack(vx::Args& a) {
    return vx::to_list(vx::unpack(a["value"], nb::cast<std::size_t>(a["n"])));
}
// (index(value), the small int it is or None)
nb::object probe_index(vx::Args& a) {
    nb::int_ i = vx::index(a["value"]);
    std::optional<long long> v = vx::small_int(i);
    return nb::make_tuple(i, v ? nb::object(nb::int_(*v)) : nb::none());
}
nb::object probe_substring(vx::Args& a) {
    return vx::substring(a["text"], nb::cast<std::size_t>(a["begin"]), nb::cast<std::size_t>(a["n"]));
}
nb::object probe_buffer_size(vx::Args& a) {
    vx::Buffer buffer(a["obj"]);
    return nb::int_(buffer.bytes().size());
}

nb::object probe_bind(vx::Args& a) {
    nb::dict out;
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

vx::Kept probe_hook_fn;  // Probe._hook as its class body defined it

nb::object probe_kwargs_of(vx::Args& a) { return vx::kwargs_of(a["value"]); }

nb::object probe_call2(vx::Args& a) { return vx::call2(a["fn"], a["a"], a["b"]); }

// raise cls(message) from cause, the error built first.
nb::object probe_raise_built(vx::Args& a) { vx::raise_from(vx::call1(a["cls"], a["message"]), a["cause"]); }

nb::object probe_is_own_hook(vx::Args& a) {
    return nb::bool_(vx::is_own(vx::getattr(a["obj"], "_hook"), probe_hook_fn));
}

// ---------------------------------------------------------------------------
// Models built with the model builder

// Settings.limit (after): refuses negative limits.
nb::object check_limit(vx::Args& a) {
    nb::handle value = a["value"];
    if (vx::compare(value, nb::int_(0), Py_LT)) vx::raise(PyExc_ValueError, "limit must not be negative");
    return nb::borrow(value);
}

// --- async building blocks ----------------------------------------------------

// Awaits `awaitable` through `depth` frames that await each other.
vx::Coro nest_frames(nb::object awaitable, int depth) {
    if (depth == 0) co_return co_await awaitable;
    co_return co_await nest_frames(std::move(awaitable), depth - 1);
}

vx::Coro await_frames(vx::Args a) { co_return co_await nest_frames(a["awaitable"], nb::cast<int>(a["depth"])); }

// A lambda frame that records "released" in `sink` when it goes, however it ends.
vx::Coro await_lambda_frame(vx::Args a) {
    nb::handle awaitable = a["awaitable"], sink = a["sink"];
    auto inner = [&]() -> vx::Coro {
        Release guard{nb::borrow(sink)};
        co_return co_await awaitable;
    };
    co_return co_await inner();
}

// ("ok", result) or ("error", exception) of awaiting `awaitable`.
vx::Coro attempt(vx::Args a) {
    vx::Outcome r = co_await vx::attempt(a["awaitable"]);
    if (r) co_return nb::make_tuple("ok", r.value());
    co_return nb::make_tuple("error", r.error());
}

// try: return await awaitable  finally: cleanup, given as `how`:
// "call" (cleanup()), "frame" (a lambda frame awaiting cleanup()),
// "awaitable" (a lambda returning cleanup() to await), "given" (a frame made up front).
vx::Coro await_finally(vx::Args a) {
    nb::handle cleanup = a["cleanup"];
    std::string how = nb::cast<std::string>(a["how"]);
    if (how == "call") co_return co_await vx::finally(a["awaitable"], [&] { cleanup(); });
    if (how == "frame")
        co_return co_await vx::finally(a["awaitable"], [&]() -> vx::Coro { co_return co_await cleanup(); });
    if (how == "awaitable") co_return co_await vx::finally(a["awaitable"], [&] { return cleanup(); });
    co_return co_await vx::finally(a["awaitable"], nest_frames(cleanup(), 1));
}

// async with cm as value: return await body(value)
vx::Coro async_with(vx::Args a) {
    nb::handle body = a["body"];
    co_return co_await vx::async_with(a["cm"], [&](nb::object value) -> vx::Coro { co_return co_await body(value); });
}

// async with asyncio.timeout(delay): return await awaitable
vx::Coro await_with_timeout(vx::Args a) {
    nb::handle awaitable = a["awaitable"];
    co_return co_await vx::async_with(vx::timeout(a["delay"]), [&](nb::object) { return nb::borrow(awaitable); });
}

// await asyncio.gather(*(f() for f in factories)), a factory being a callable
// or an int n (a frame awaiting a sleep(0) n times).
vx::Coro gather(vx::Args a) {
    vx::Gather g;
    vx::for_each(a["factories"], [&](nb::handle f) {
        if (PyLong_CheckExact(f.ptr()))
            g.add(nest_frames(vx::import_from("asyncio", "sleep")(0, f), nb::cast<int>(f)));
        else
            g.add(f());
    });
    co_return co_await g.all(vx::truthy(a["return_exceptions"]));
}

// await asyncio.to_thread(fn, *args, **kwargs)
vx::Coro to_thread(vx::Args a) {
    vx::Call call;
    vx::for_each(a["args"], [&](nb::handle v) { call.arg(v); });
    co_return co_await call.extra(a["kwargs"]).to_thread(a["fn"]);
}

// [item async for item in iterable]
vx::Coro collect(vx::Args a) {
    nb::list out;
    vx::AsyncIterator items(a["iterable"]);
    while (nb::object item = co_await items.next()) out.append(item);
    co_return out;
}

// Settings.mode, dumped as its upper-case value.
nb::object dump_mode(vx::Args& a) { return vx::Call().method(vx::getattr(a["value"], "value"), "upper"); }

// Request.tags (before): a comma-separated string becomes a list.
nb::object split_tags(vx::Args& a) {
    nb::handle value = a["value"];
    if (nb::isinstance<nb::str>(value)) return vx::Call().arg(nb::str(",")).method(value, "split");
    return nb::borrow(value);
}

// Request.query (after): refuses one word, as a coded error.
nb::object refuse_forbidden(vx::Args& a) {
    nb::handle value = a["value"];
    if (vx::compare(value, nb::str("forbidden"), Py_EQ))
        vx::raise(vx::Coded::Value, "The query is forbidden. Use another query and retry.");
    return nb::borrow(value);
}

// Request.top_k (after, with the validation info): full-text takes at most 50.
nb::object check_top_k(vx::Args& a) {
    nb::handle value = a["value"];
    nb::object kind = vx::Call().arg(nb::str("kind")).method(vx::getattr(a["info"], "data"), "get");
    if (!value.is_none() && vx::compare(kind, nb::str("fulltext"), Py_EQ) && vx::compare(value, nb::int_(50), Py_GT))
        vx::raise(PyExc_ValueError, vx::message({"fulltext takes at most 50 results, got ", value}));
    return nb::borrow(value);
}

// Request.score (wrap): "max" stands for 0.99; anything else goes to pydantic's own check.
nb::object score_or_max(vx::Args& a) {
    nb::handle value = a["value"];
    if (vx::compare(value, nb::str("max"), Py_EQ)) return vx::call1(a["handler"], nb::float_(0.99));
    return vx::call1(a["handler"], value);
}

// Request (before): a bare string is the query.
nb::object query_from_text(vx::Args& a) {
    nb::handle data = a["data"];
    if (!nb::isinstance<nb::str>(data)) return nb::borrow(data);
    nb::dict fields;
    fields["query"] = data;
    return fields;
}

// Request (after): points only with the vector kind.
nb::object points_need_vector(vx::Args& a) {
    nb::handle self = a["self"];
    if (vx::truthy(vx::getattr(self, "points")) && vx::compare(vx::getattr(self, "kind"), nb::str("fulltext"), Py_EQ))
        vx::raise(PyExc_ValueError, "points need the vector kind");
    return nb::borrow(self);
}

// A model built at run time: `key` one of `keys`, `value` one of `values`, or a
// list of them when `many`; on `base` when given, with host validators when given.
nb::object build_clause(vx::Args& a) {
    vx::ModelBody body("vexo_retrieval._testing", nb::str(a["name"]).c_str(), "A clause built at run time.");
    if (!a["base"].is_none()) body.base(a["base"]);
    nb::object element = vx::literal(a["values"]);
    nb::object value = vx::truthy(a["many"]) ? vx::union_of({element, vx::list_of(element)}) : element;
    body.fields({vx::field("key", vx::literal(a["keys"])), vx::field("value", value)});
    if (!a["value_validator"].is_none())
        body.field_validator({"value"}, vx::Mode::After, "check_value", a["value_validator"]);
    if (!a["model_validator"].is_none()) body.model_validator(vx::Mode::Wrap, "check_model", a["model_validator"]);
    return vx::make_model(body);
}

// A model built at run time with one field `value` of the given type (text or object).
nb::object model_of(vx::Args& a) {
    vx::ModelBody body("vexo_retrieval._testing", "Holder");
    body.field(vx::Field(nb::str("value"), a["type"]));
    return vx::make_model(body);
}

void define_models(nb::module_& m) {
    vx::reexport(m, "typing", {"Literal"});
    vx::reexport(m, "pydantic", {"ValidationInfo", "ValidatorFunctionWrapHandler"});

    vx::ClassBody mode(m, "Mode", "A string enumeration.");
    mode.attr("FAST", nb::str("fast")).attr("SLOW", nb::str("slow"));
    nb::object mode_cls = vx::define_class(m, mode, nb::make_tuple(vx::import_from("enum", "StrEnum")));

    vx::ModelBody settings(m, "Settings", "A validated model.");
    settings
        .fields({
            {"name", "str"},
            vx::field("limit", "int", 10).ge(-5),
            vx::field("mode", "Mode", vx::getattr(mode_cls, "FAST")),
        })
        .field_validator({"limit"}, vx::Mode::After, "_check_limit", {"cls", "value"}, check_limit)
        .field_serializer({"mode"}, vx::Mode::Plain, "_dump_mode", {"self", "value", vx::returns("str")}, dump_mode);
    vx::define_model(m, settings);

    vx::ModelBody point(m, "Point", "A frozen point.");
    point.config("frozen", true).fields({{"x", "int"}, vx::field("y", "int", 0)});
    vx::define_model(m, point);

    vx::ModelBody vector(m, "VectorParams", "Parameters of a vector search.");
    vector.fields({vx::field("retriever_type", "Literal['vector']", "vector"), vx::field("top_k", "int | None", nb::none())});
    vx::define_model(m, vector);
    vx::ModelBody fulltext(m, "FulltextParams", "Parameters of a full-text search.");
    fulltext.fields(
        {vx::field("retriever_type", "Literal['fulltext']", "fulltext"), vx::field("strategy", "str | None", nb::none())});
    vx::define_model(m, fulltext);

    nb::object list_type = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    vx::ModelBody request(m, "Request", "A search request.");
    request.config("extra", "forbid")
        .config("populate_by_name", true)
        .config("str_strip_whitespace", true)
        .fields({
            vx::field("query", "str").min_length(1).max_length(20).description("What to search for"),
            vx::field("kind", "Literal['vector', 'fulltext']", "vector"),
            vx::field("top_k", "int | None", nb::none()).gt(0).le(100).alias("topK"),
            vx::field("points", "list[Point]").factory(list_type),
            vx::field("params", "VectorParams | FulltextParams | None", nb::none()).discriminator("retriever_type"),
            vx::field("tags", "list[str]").factory(list_type).max_length(3),
            vx::field("score", "float", 0.5).ge(0).lt(1),
        })
        .field_validator({"tags"}, vx::Mode::Before, "split_tags", {"cls", "value"}, split_tags)
        .field_validator({"query"}, vx::Mode::After, "refuse_forbidden", {"cls", vx::arg("value").ann("str"), vx::returns("str")},
                         refuse_forbidden)
        .field_validator({"top_k"}, vx::Mode::After, "check_top_k",
                         {"cls", vx::arg("value").ann("int | None"), vx::arg("info").ann("ValidationInfo"),
                          vx::returns("int | None")},
                         check_top_k)
        .field_validator({"score"}, vx::Mode::Wrap, "score_or_max",
                         {"cls", "value", vx::arg("handler").ann("ValidatorFunctionWrapHandler")}, score_or_max)
        .model_validator(vx::Mode::Before, "query_from_text", {"cls", "data"}, query_from_text)
        .model_validator(vx::Mode::After, "points_need_vector", {"self", vx::returns("Request")}, points_need_vector);
    vx::define_model(m, request);

    // A type naming a model defined after it, resolved by a rebuild.
    vx::ModelBody tree(m, "Tree", "A node of a tree.");
    tree.fields({{"label", "str"}, vx::field("leaves", "list[Leaf]", nb::list()), vx::field("children", "list[Tree]", nb::list())})
        .forward_refs();
    nb::object tree_cls = vx::define_model(m, tree);
    vx::ModelBody leaf(m, "Leaf", "A leaf of a tree.");
    leaf.field({"weight", "float"});
    vx::define_model(m, leaf);
    vx::rebuild_model(tree_cls);

    vx::def(m, "build_clause",
            {"name", "keys", "values", vx::kwonly("many", false), vx::kwonly("base", nb::none()),
             vx::kwonly("value_validator", nb::none()), vx::kwonly("model_validator", nb::none())},
            build_clause);
    vx::def(m, "model_of", {"type"}, model_of);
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
    vx::def(m, "get", {"mapping", "key", "fallback"}, probe_get);
    vx::def(m, "pop", {"mapping", "key"}, probe_pop);
    vx::def(m, "slice", {"seq", "start", "stop"}, probe_slice);
    vx::def(m, "format", {"value", "spec"}, probe_format);
    vx::def(m, "getattr_or", {"obj", "name", "fallback"}, probe_getattr);
    vx::def(m, "unpack", {"value", "n"}, probe_unpack);
    vx::def(m, "index", {"value"}, probe_index);
    vx::def(m, "substring", {"text", "begin", "n"}, probe_substring);
    vx::def(m, "buffer_size", {"obj"}, probe_buffer_size);
    vx::def(m, "await_frames", {"awaitable", vx::arg("depth", 1)}, await_frames);
    vx::def(m, "await_lambda_frame", {"awaitable", "sink"}, await_lambda_frame);
    vx::def(m, "attempt", {"awaitable"}, attempt);
    vx::def(m, "await_finally", {"awaitable", "cleanup", vx::arg("how", "call")}, await_finally);
    vx::def(m, "async_with", {"cm", "body"}, async_with);
    vx::def(m, "await_with_timeout", {"awaitable", "delay"}, await_with_timeout);
    vx::def(m, "gather", {vx::varargs("factories"), vx::kwonly("return_exceptions", false)}, gather);
    vx::def(m, "to_thread", {"fn", vx::varargs("args"), vx::kwargs("kwargs")}, to_thread);
    vx::def(m, "collect", {"iterable"}, collect);

    vx::ClassBody body("vexo_retrieval._testing", "Probe", "A class of C++ methods on a Python base.");
    body.def("bind", {"self", "a", vx::arg("b", 2), vx::varargs("args"), vx::kwonly("c"), vx::kwonly("d", 4),
                      vx::kwargs("kwargs")},
             probe_bind)
        .def("run", {"self", "value"}, probe_run)
        .def("_hook", {"self", "value"}, probe_hook);
    nb::object component = vx::import_from("vexo_core.schema", "Component");
    m.attr("Probe") = vx::make_class(body, nb::make_tuple(component));
    probe_hook_fn = vx::getitem(vx::getattr(m.attr("Probe"), "__dict__"), nb::str("_hook"));
    vx::def(m, "kwargs_of", {"value"}, probe_kwargs_of);
    vx::def(m, "call2", {"fn", "a", "b"}, probe_call2);
    vx::def(m, "raise_built", {"cls", "message", "cause"}, probe_raise_built);
    vx::def(m, "is_own_hook", {"obj"}, probe_is_own_hook);
    // Two typed shapes of one method: a str gives an int, a list of str a list.
    vx::declare_overloads(vx::getattr(m.attr("Probe"), "run"),
                          {{"self", vx::arg("value").ann("str"), vx::returns("int")},
                           {"self", vx::arg("value").ann("list[str]"), vx::kwonly("flag", false).ann("bool"),
                            vx::returns("list[int]")}});

    define_models(m);
}
