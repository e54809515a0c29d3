// What the rerankers share: the signature of their hook, reading a credential,
// picking the caller's chunks by a service's indices, ordering chunks by their
// scores, and the HTTP rerankers' session.
#pragma once

#include <algorithm>
#include <ranges>
#include <unordered_set>
#include <vector>

#include "interop/interop.hpp"

namespace vexo_retrieval::reranker {

namespace nb = nanobind;

// The parameters of every reranker's `_rerank` hook, as BaseReranker declares
// it; `result` explains what the reranker returns.
inline std::vector<vx::Param> hook_params(const char* result) {
    return {
        "self",
        vx::arg("chunks")
            .ann("list[Chunk]")
            .doc("The chunks `rerank` let through: the caller's own list, neither copied nor filtered."),
        vx::arg("query", nb::none()).ann("str | None").doc("The query exactly as the caller passed it, not stripped."),
        vx::returns("list[Chunk]").doc(result)};
}

// The first parameters of the rerankers' from_config factories, which build
// the model's invoker before the reranker.
inline vx::Param model_id_param() {
    return vx::arg("model_id")
        .ann("str | ModelId")
        .doc("The model, as a provider-qualified id or a ModelId, for which the invoker is built.");
}
inline vx::Param credentials_param() {
    return vx::arg("credentials", nb::none())
        .ann("str | dict[str, Any] | None")
        .doc("The provider's credentials for the invoker. Defaults to None.");
}
inline vx::Param config_param() {
    return vx::arg("config", nb::none())
        .ann("dict[str, Any] | None")
        .doc("The provider's further settings for the invoker, without the credentials. Defaults to None.");
}

// `given` when it is truthy, else os.environ.get(variable) (None when unset),
// with the `os` of the calling module's globals, read only then.
inline nb::object credential(const vx::Globals& module_globals, nb::handle given, const char* variable) {
    if (vx::truthy(given)) return nb::borrow(given);
    return vx::Call().arg(nb::str(variable)).method(vx::getattr(module_globals["os"], "environ"), "get");
}

// [chunk.content for chunk in chunks]: the texts sent to a rerank service.
inline nb::list contents(nb::handle chunks) {
    nb::list out = vx::new_list();
    vx::for_each(chunks, [&](nb::handle chunk) { out.append(vx::getattr(chunk, "content")); });
    return out;
}

// chunks[index] with the list's own rules, except that a negative index is out
// of range: a service names positions from the start, so -1 is a bad answer,
// not the last chunk.
inline nb::object chunk_at(nb::handle chunks, nb::handle index) {
    nb::object position = nb::borrow(index);
    if (PyIndex_Check(index.ptr())) position = vx::index(index);  // __index__ once, as indexing would
    if (PyLong_Check(position.ptr()) && vx::compare(position, nb::int_(0), Py_LT))
        vx::raise(nb::handle(PyExc_IndexError), vx::message("list index out of range"));
    return vx::getitem(chunks, position);
}

// A new list of chunks[i] for each index, in the order given.
inline nb::list pick(nb::handle chunks, const std::vector<nb::object>& indices) {
    nb::list out = vx::new_list();
    for (const nb::object& i : indices) out.append(chunk_at(chunks, i));
    return out;
}

// The chunks ordered by their scores, highest first, equal scores in input
// order, as sorted(zip(chunks, scores, strict=True), key=score, reverse=True)
// gives them; a length mismatch is zip's ValueError. A NaN score says nothing
// about order, and a sort that meets one leaves the others scrambled: NaN
// scores go last, in input order, and the rest are sorted among themselves.
inline nb::list by_score_desc(const std::vector<nb::object>& chunks, const std::vector<nb::object>& scores) {
    if (chunks.size() != scores.size())
        vx::raise(nb::handle(PyExc_ValueError), scores.size() < chunks.size()
                                                    ? vx::message("zip() argument 2 is shorter than argument 1")
                                                    : vx::message("zip() argument 2 is longer than argument 1"));
    std::vector<std::size_t> order, unordered;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // One score needs no order, and is not asked whether it is NaN.
        (scores.size() > 1 && vx::unequal_to_itself(scores[i]) ? unordered : order).push_back(i);
    }

    bool plain =
        std::all_of(order.begin(), order.end(), [&](std::size_t i) { return PyFloat_CheckExact(scores[i].ptr()); });
    if (plain) {
        // Floats without NaN are totally ordered: sort them here.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return PyFloat_AS_DOUBLE(scores[b].ptr()) < PyFloat_AS_DOUBLE(scores[a].ptr());
        });
    } else {
        // Anything else is compared by the host's own sort, which stays sound
        // whatever the scores' comparisons do.
        nb::list keys = vx::new_list(), positions = vx::new_list();
        for (std::size_t i = 0; i < order.size(); ++i) {
            keys.append(scores[order[i]]);
            positions.append(nb::int_(i));
        }
        vx::Call().kw("key", vx::getattr(keys, "__getitem__")).kw("reverse", nb::bool_(true)).method(positions, "sort");
        std::vector<std::size_t> sorted(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = order[nb::cast<std::size_t>(positions[i])];
        order = std::move(sorted);
    }
    order.insert(order.end(), unordered.begin(), unordered.end());
    return vx::to_list(order | std::views::transform([&](std::size_t i) { return chunks[i].ptr(); }));
}

// f(e) for the error and every error it chains or groups (its cause and
// context, and the members of an exception group, as a traceback shows them),
// each once, in time linear in their number.
template <class F>
void for_each_chained(nb::handle error, F&& f) {
    std::vector<nb::object> pending{nb::borrow(error)}, seen;  // seen holds them, so no address is reused
    std::unordered_set<PyObject*> seen_at;
    while (!pending.empty()) {
        nb::object e = std::move(pending.back());
        pending.pop_back();
        if (e.is_none() || !seen_at.insert(e.ptr()).second) continue;
        seen.push_back(e);
        f(nb::handle(e));
        pending.push_back(vx::getattr(e, "__cause__"));
        pending.push_back(vx::getattr(e, "__context__"));
        if (vx::isinstance(e, nb::handle(PyExc_BaseExceptionGroup))) {
            vx::for_each(vx::getattr(e, "exceptions"), [&](nb::handle member) {
                if (PyExceptionInstance_Check(member.ptr())) pending.push_back(nb::borrow(member));
            });
        }
    }
}

// The response headers an HTTP client's error keeps (a multidict proxy), with
// the secret masked in their values; `headers` itself when no value quotes it.
template <class Hide>
nb::object masked_headers(nb::handle headers, Hide& hide) {
    nb::object multidict = vx::import("multidict");
    if (!vx::isinstance(headers, nb::make_tuple(vx::getattr(multidict, "CIMultiDictProxy"),
                                                vx::getattr(multidict, "MultiDictProxy"))))
        return nb::borrow(headers);
    nb::list pairs = vx::new_list();
    bool changed = false;
    vx::for_each(vx::Call().method(headers, "items"), [&](nb::handle pair) {
        nb::object value = vx::getitem(pair, nb::int_(1));
        nb::object masked = hide(value);
        changed = changed || !masked.is(value);
        pairs.append(nb::make_tuple(vx::getitem(pair, nb::int_(0)), masked));
    });
    if (!changed) return nb::borrow(headers);
    return vx::call1(vx::getattr(multidict, "CIMultiDictProxy"),
                     vx::call1(vx::getattr(multidict, "CIMultiDict"), pairs));
}

// A secret that an error quotes is masked in it, in place, and in every error
// it chains: in each str argument (what its repr shows, and the message of
// most errors), in the text an encoding error failed on (an encoding error
// of a signature quotes the whole text signed, the key included) and in the
// response headers an HTTP client's error keeps (a service may echo what it
// was sent there).
inline void mask_quoted_secret(nb::handle error, nb::handle secret) {
    nb::str mask("***");
    auto hide = [&](nb::handle text) {
        return PyUnicode_Check(text.ptr()) ? vx::masked(text, secret, mask) : nb::borrow(text);
    };
    for_each_chained(error, [&](nb::handle e) {
        nb::object args = vx::getattr(e, "args");
        if (PyTuple_Check(args.ptr())) {
            nb::list shown = vx::new_list();
            bool changed = false;
            vx::for_each(args, [&](nb::handle arg) {
                nb::object masked = hide(arg);
                changed = changed || !masked.is(arg);
                shown.append(masked);
            });
            if (changed) vx::setattr(e, "args", nb::tuple(shown));
        }
        if (vx::isinstance(e, nb::handle(PyExc_UnicodeError))) {
            nb::object text = vx::getattr(e, "object", nb::none());
            nb::object masked = hide(text);
            if (!masked.is(text)) vx::setattr(e, "object", masked);
        }
        nb::object headers = vx::getattr(e, "headers", nb::none());
        if (!headers.is_none()) {
            nb::object masked = masked_headers(headers, hide);
            if (!masked.is(headers)) vx::setattr(e, "headers", masked);
        }
    });
}

// The credentials a request carried stay out of the errors that keep it: the
// HTTP client's response errors hold the request's headers, and their repr
// shows them. The "Authorization" header of such an error's request record is
// masked in place (the error is otherwise unchanged). The record is made anew
// from its four fields: older releases of the client keep it in a class with
// no _replace.
inline nb::object masked_request_info(nb::handle request_info) {
    nb::object multidict = vx::import("multidict");
    nb::object headers = vx::getattr(request_info, "headers");
    nb::str authorization("Authorization");
    if (!vx::contains(headers, authorization)) return nb::borrow(request_info);
    nb::object copy = vx::call1(vx::getattr(multidict, "CIMultiDict"), headers);
    copy[authorization] = nb::str("***");
    return vx::Call()
        .kw("url", vx::getattr(request_info, "url"))
        .kw("method", vx::getattr(request_info, "method"))
        .kw("headers", vx::call1(vx::getattr(multidict, "CIMultiDictProxy"), copy))
        .kw("real_url", vx::getattr(request_info, "real_url"))(request_info.type());
}

// The error and every error it chains (its cause and context, as a traceback
// shows them) are masked: the response error may sit behind another, one that
// closing the response raised while it was on its way out, say.
// `aiohttp` is the HTTP client module as the reranker's module holds it (its
// global, bound when it loaded); its classes are read from it at each use, so
// a class patched on it is honoured.
inline void mask_credentials(nb::handle error, nb::handle aiohttp) {
    nb::object response_error = vx::getattr(aiohttp, "ClientResponseError");
    for_each_chained(error, [&](nb::handle e) {
        if (!vx::isinstance(e, response_error)) return;
        nb::object info = vx::getattr(e, "request_info");
        if (!info.is_none()) vx::setattr(e, "request_info", masked_request_info(info));
    });
}

// Whether a stored session can serve this call: open, and made on the running
// event loop (its connections and timers belong to the loop it was made on).
inline bool usable_session(nb::handle session) {
    if (session.is_none() || vx::truthy(vx::getattr(session, "closed"))) return false;
    return !vx::bound_elsewhere(session);
}

// _get_session(self) of the HTTP rerankers: the instance's open session, made
// anew (with the instance's current `timeout` as its total time-out) when there
// is none, it was closed, or it belongs to another event loop. Never suspends,
// so calls that start together share one session. The HTTP client is the
// module's `aiohttp` in `Module`, the reranker module's globals.
template <vx::Globals* Module>
vx::Coro get_session(vx::Args a) {
    nb::object aiohttp = (*Module)["aiohttp"];
    nb::handle self = a["self"];
    nb::object session = vx::getattr(self, "_session");
    if (!usable_session(session)) {
        nb::object timeout =
            vx::Call().kw("total", vx::getattr(self, "timeout"))(vx::getattr(aiohttp, "ClientTimeout"));
        session = vx::Call().kw("timeout", timeout)(vx::getattr(aiohttp, "ClientSession"));
        vx::setattr(self, "_session", session);
    }
    co_return session;
}

// close(self): closes the stored session when it is open; the closed session
// stays stored, so the next request makes a new one.
inline vx::Coro close_session(vx::Args a) {
    vx::Local session = vx::getattr(a["self"], "_session");
    if (!session.is_none() && !vx::truthy(vx::getattr(session, "closed"))) co_await vx::Call().method(session, "close");
    co_return nb::none();
}

// `_get_session` and `close`, as the HTTP rerankers define them (`Module`:
// the globals of the reranker's module).
template <vx::Globals* Module>
void def_session_methods(vx::ClassBody& body) {
    body.def("_get_session", {"self", vx::returns("aiohttp.ClientSession")}, get_session<Module>,
             "The open session, made anew when there is none, it was closed, or it belongs to another event loop.")
        .def("close", {"self", vx::returns("None")}, close_session,
             "Close the HTTP session, if one is open; a later request opens a new one. Call it when done with the "
             "reranker.");
}

}  // namespace vexo_retrieval::reranker
