// What can be fused, lazy de-duplication, and weighted reciprocal rank fusion.
//
// The loops run here; ids are interned with the host's hashing (exact str ids
// take a fast path) and the arithmetic is done in doubles whenever that gives
// exactly what the host's numbers would, otherwise with the host's numbers.
#include "vexo_retrieval/utils/rank_fusion.hpp"

#include <cmath>
#include <optional>
#include <ranges>
#include <unordered_set>
#include <vector>

#include "core/fusion.hpp"
#include "interop/keys.hpp"
#include "vexo_retrieval/utils/texts.hpp"

namespace vexo_retrieval::utils {

namespace {

namespace texts = vexo_retrieval::utils::texts;

constexpr double kExactLimit = 9007199254740992.0;  // 2**53: ints exact as doubles

// A number that the host would add and divide exactly as a double does.
bool as_exact_double(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    std::optional<long long> x = vx::small_int(v);
    if (!x || std::fabs(static_cast<double>(*x)) >= kExactLimit / 2) return false;
    out = static_cast<double>(*x);
    return true;
}

// One distinct id: its first object (list inputs only) and its fused score.
struct Entry {
    nb::object item;
    double score;
};

// weight / (position + rank_constant) with the host's numbers: its errors too.
nb::object host_term(nb::handle weight, std::size_t position, nb::handle rank_constant) {
    return weight / (nb::int_(position) + rank_constant);
}

// Host sort of indices by descending score, for scores without a total order
// in doubles (NaN) or that are not doubles at all: the interpreter's own
// sorted() and range(), and what they give is checked before it is used as indices.
std::vector<std::size_t> host_order(nb::list scores) {
    const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(scores.ptr()));
    nb::object indices = vx::call1(vx::builtin("range"), nb::int_(n));
    nb::object order = vx::Call()
                           .arg(indices)
                           .kw("key", vx::getattr(scores, "__getitem__"))
                           .kw("reverse", Py_True)(vx::builtin("sorted"));
    std::vector<std::size_t> out;
    out.reserve(n);
    std::vector<bool> seen(n, false);
    vx::for_each(order, [&](nb::handle i) {
        long long k = vx::small_int(i).value_or(-1);
        if (k < 0 || static_cast<std::size_t>(k) >= n || seen[static_cast<std::size_t>(k)])
            vx::raise(PyExc_RuntimeError, vx::message(texts::kBadScoreOrder));
        seen[static_cast<std::size_t>(k)] = true;
        out.push_back(static_cast<std::size_t>(k));
    });
    if (out.size() != n) vx::raise(PyExc_RuntimeError, vx::message(texts::kBadScoreOrder));
    return out;
}

void check_weight_count(nb::handle doc_lists, nb::handle weights) {
    Py_ssize_t list_count = vx::len(doc_lists);
    Py_ssize_t weight_count = vx::len(weights);
    if (list_count != weight_count)
        vx::raise(vx::Coded::Value, vx::message(texts::kWeightCount, nb::int_(list_count), nb::int_(weight_count)));
}

// One fusion: a score per distinct id, in first-occurrence order, and the
// candidates to rank, in concatenation order. Scores are summed in doubles
// when the weights and the rank constant make that exact (see
// as_exact_double), otherwise in the host's numbers.
class Fusion {
public:
    Fusion(std::vector<nb::object> weights, nb::handle rank_constant)
        : weights_(std::move(weights)), rank_constant_(rank_constant) {
        exact_ = as_exact_double(rank_constant.ptr(), rc_);
        w_.resize(weights_.size());
        for (std::size_t i = 0; exact_ && i < w_.size(); ++i) exact_ = as_exact_double(weights_[i].ptr(), w_[i]);
    }

    // Score pass: one entry per distinct id. When every list is an exact list
    // or tuple, each entry holds the id's first object beside its score, so an
    // occurrence touches one place and the lists need no second walk.
    void score(nb::handle doc_lists) {
        held_ = PyList_CheckExact(doc_lists.ptr()) || PyTuple_CheckExact(doc_lists.ptr());
        if (held_) reserve(doc_lists);
        std::size_t list_index = 0;
        vx::for_each(doc_lists, [&](nb::handle doc_list) {
            // zip stops here, but the collect pass still reads this list: its
            // items count 0.0 and must be found there.
            if (list_index >= w_.size()) {
                held_ = false;
                return;
            }
            nb::handle weight = weights_[list_index];
            double wd = exact_ ? w_[list_index] : 0.0;
            ++list_index;
            std::size_t position = 0;
            bool seq = ids_.for_each_id(doc_list, [&](nb::handle item, vx::KeyTable::Result r) {
                ++position;
                if (r.inserted) add_entry(held_ ? item.ptr() : nullptr);
                if (exact_) {
                    double denom = static_cast<double>(position) + rc_;
                    if (denom == 0.0) host_term(weight, position, rank_constant_);  // raises the host's error
                    entries_[r.index].score += wd / denom;
                } else {
                    nb::object sum = host_score_[r.index];
                    sum += host_term(weight, position, rank_constant_);
                    host_score_[r.index] = std::move(sum);
                }
            });
            held_ = held_ && seq;
        });
    }

    // Whether the score pass kept the candidates' objects; otherwise collect() finds them.
    bool holds_candidates() const { return held_; }

    // Collect pass over the lists again (iterators may now be exhausted): the
    // first object of each id, and the entry of its score.
    void collect(nb::handle doc_lists) {
        vx::KeyTable seen;
        vx::for_each(doc_lists, [&](nb::handle doc_list) {
            seen.for_each_id(doc_list, [&](nb::handle item, vx::KeyTable::Result first_seen) {
                if (!first_seen.inserted) return;
                auto r = ids_.intern(seen.key(first_seen.index));  // an id unseen by the score pass counts as 0.0
                if (r.inserted) add_entry(nullptr);
                slot_.push_back(r.index);
                collected_.push_back(nb::borrow(item));
            });
        });
    }

    // The candidates by fused score, highest first, stable.
    std::vector<std::size_t> order() const {
        const std::size_t n = size();
        if (!exact_) {
            nb::list keyed = vx::new_list();
            for (std::size_t i = 0; i < n; ++i) keyed.append(host_score_[entry_of(i)]);
            return host_order(keyed);
        }
        std::vector<double> keyed(n);
        for (std::size_t i = 0; i < n; ++i) keyed[i] = entries_[entry_of(i)].score;
        if (!vexo::core::any_nan(keyed)) return vexo::core::order_by_score_desc(keyed);
        nb::list boxed = vx::new_list();
        for (double v : keyed) boxed.append(nb::float_(v));
        return host_order(boxed);
    }

    // A new list of the candidates' objects in `order`.
    nb::list ranked(const std::vector<std::size_t>& order) const {
        return vx::to_list(order | std::views::transform([this](std::size_t i) { return object_of(i); }));
    }

    // Each candidate's fused score, into its `score`.
    void write_scores(const std::vector<std::size_t>& order) const {
        for (std::size_t i = 0; i < size(); ++i) {
            std::size_t e = entry_of(order[i]);
            nb::object value = exact_ ? nb::object(nb::float_(entries_[e].score)) : nb::object(host_score_[e]);
            vx::setattr(object_of(order[i]), "score", value);
        }
    }

private:
    // Room for every item of list inputs up front: no growth while interning.
    // A list given more than once is counted once, as its ids are: the room
    // follows what the input holds, not how often it names the same list.
    void reserve(nb::handle doc_lists) {
        std::size_t total = 0;
        std::unordered_set<PyObject*> counted;
        for (nb::handle l : nb::borrow<nb::sequence>(doc_lists))
            if ((PyList_CheckExact(l.ptr()) || PyTuple_CheckExact(l.ptr())) && counted.insert(l.ptr()).second)
                total += static_cast<std::size_t>(Py_SIZE(l.ptr()));
        ids_.reserve(total);
        entries_.reserve(total);
    }

    void add_entry(PyObject* item) {
        entries_.push_back({item ? nb::borrow(item) : nb::object(), 0.0});
        if (!exact_) host_score_.push_back(zero_);
    }

    std::size_t size() const { return held_ ? entries_.size() : slot_.size(); }
    std::size_t entry_of(std::size_t i) const { return held_ ? i : slot_[i]; }
    PyObject* object_of(std::size_t i) const { return (held_ ? entries_[i].item : collected_[i]).ptr(); }

    // The weights and the host's scores are kept where host code cannot reach
    // them: reading an id or adding scores runs host code, which could empty a
    // list of ours (found through the collector) under an index read from it.
    std::vector<nb::object> weights_;
    nb::handle rank_constant_;
    bool exact_ = false;
    double rc_ = 0.0;
    std::vector<double> w_;  // the weights as doubles, when exact_

    vx::KeyTable ids_;
    std::vector<Entry> entries_;
    std::vector<nb::object> host_score_;  // scores in the host's numbers, when doubles would not be exact
    nb::object zero_ = nb::float_(0.0);
    bool held_ = false;

    std::vector<std::size_t> slot_;      // per collected candidate: its entry
    std::vector<nb::object> collected_;  // per collected candidate: its object
};

}  // namespace

nb::object weighted_reciprocal_rank(nb::handle doc_lists, nb::handle weights, nb::handle rank_constant, Scores scores) {
    if (!vx::truthy(doc_lists)) return vx::new_list();
    check_weight_count(doc_lists, weights);
    // zip(doc_lists, weights): read the weights as the lists are reached.
    Fusion fusion{vx::to_vector(weights), rank_constant};
    fusion.score(doc_lists);
    if (!fusion.holds_candidates()) fusion.collect(doc_lists);
    const std::vector<std::size_t> order = fusion.order();
    nb::list out = fusion.ranked(order);
    if (scores == Scores::Set) fusion.write_scores(order);
    return out;
}

nb::object concat_unique(nb::handle lists) {
    vx::KeyTable seen;
    nb::list out = vx::new_list();
    vx::for_each(lists, [&](nb::handle list) {
        seen.for_each_id(list, [&](nb::handle item, vx::KeyTable::Result r) {
            if (r.inserted) out.append(item);
        });
    });
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// unique_by_key: a lazy iterator; nothing is read until the first next().

// state: [iterable, key, its iterator, the keys seen], the last two None
// until the first step. The collector shows this list to host code
// (gc.get_referents), which may change it at any time it runs, the iterable's
// __iter__ and a replaced slot's finalizer included: each slot is read and
// written with a check of the list's length, and held once read.
[[noreturn]] void unique_state_changed() { vx::raise(PyExc_RuntimeError, vx::message(texts::kUniqueStateChanged)); }

nb::object unique_slot(nb::handle state, Py_ssize_t i) {
    if (i >= PyList_GET_SIZE(state.ptr())) unique_state_changed();
    return nb::borrow(PyList_GET_ITEM(state.ptr(), i));
}

// Within the list's length, PyList_SetItem cannot fail.
void set_unique_slot(nb::handle state, Py_ssize_t i, nb::handle value) {
    if (i >= PyList_GET_SIZE(state.ptr())) unique_state_changed();
    PyList_SetItem(state.ptr(), i, Py_NewRef(value.ptr()));
}

nb::object unique_step(nb::handle state) {
    if (PyList_GET_SIZE(state.ptr()) != 4) unique_state_changed();
    nb::object iterator = unique_slot(state, 2);
    if (iterator.is_none()) {
        iterator = nb::iter(unique_slot(state, 0));
        set_unique_slot(state, 2, iterator);
        set_unique_slot(state, 0, nb::none());
        set_unique_slot(state, 3, vx::new_set());
    }
    nb::object key = unique_slot(state, 1), seen_slot = unique_slot(state, 3);
    if (!PySet_Check(seen_slot.ptr())) unique_state_changed();
    nb::set seen = nb::borrow<nb::set>(seen_slot);
    while (nb::object item = vx::next(iterator)) {
        nb::object k = vx::call1(key, item);
        if (seen.contains(k)) continue;
        seen.add(k);
        return item;
    }
    return nb::object();
}

nb::object unique_by_key(vx::Args& a) {
    nb::list state = vx::new_list();
    state.append(a["iterable"]);
    state.append(a["key"]);
    state.append(nb::none());
    state.append(nb::none());
    return vx::make_iterator(state, unique_step);
}

nb::object wrr(vx::Args& a) {
    const Scores scores = vx::truthy(a["set_scores"]) ? Scores::Set : Scores::Keep;
    return weighted_reciprocal_rank(a["doc_lists"], a["weights"], a["rank_constant"], scores);
}

nb::object returns_none(vx::Args&) { return nb::none(); }

}  // namespace

}  // namespace vexo_retrieval::utils

VX_MODULE("vexo_retrieval.utils.rank_fusion") {
    using namespace vexo_retrieval::utils;
    m.attr("__doc__") = "Weighted reciprocal rank fusion and what it can fuse.";
    vx::reexport(m, "collections.abc", {"Callable", "Hashable", "Iterable", "Iterator"});
    vx::reexport(m, "typing", {"Protocol", "TypeVar", "runtime_checkable"});
    vx::type_var(m, "H", m.attr("Hashable"));
    vx::type_var(m, "T");

    vx::ClassBody body(m, "Fuseable",
                       "Anything that can be fused: a string `id` and a settable optional float `score`.");
    body.property("id", "str", returns_none, "Identity of the item.")
        .property("score", "float | None", returns_none, "float", returns_none,
                  "Score of the item, where a fused score is written.");
    nb::object fuseable =
        vx::call1(m.attr("runtime_checkable"), vx::define_class(m, body, nb::make_tuple(m.attr("Protocol"))));
    vx::type_var(m, "FuseableT", fuseable);

    vx::def(m, "unique_by_key",
            {vx::arg("iterable")
                 .ann("Iterable[T]")
                 .doc("The elements, read lazily: nothing is read before the first "
                      "element is asked for."),
             vx::arg("key").ann("Callable[[T], H]").doc("Called once on each element; its result must be hashable."),
             vx::returns("Iterator[T]").doc("A lazy iterator over the first element of each key, in input order.")},
            unique_by_key, "Yield the elements of `iterable` whose key was not seen before, in order.");
    vx::def(m, "weighted_reciprocal_rank",
            {vx::arg("doc_lists")
                 .ann("list[list[FuseableT]]")
                 .doc("The ranked lists, best first in each; items are identified by their `id`. Empty: an empty "
                      "result, the weights unread."),
             vx::arg("weights")
                 .ann("list[float]")
                 .doc("One weight per list, used as given: neither normalised nor checked for sign. A count other "
                      "than the number of lists raises RetrievalValueError."),
             vx::arg("rank_constant", 60)
                 .ann("int")
                 .doc("Added to each 1-based position before its reciprocal is taken: an item at position p of a "
                      "list of weight w scores w / (p + rank_constant). Larger values flatten the gap between top and "
                      "lower ranks; a value making p + rank_constant zero raises ZeroDivisionError. Defaults to 60."),
             vx::arg("set_scores", false)
                 .ann("bool")
                 .doc("Write each returned item's fused score into its `score`. Defaults to False: the items keep "
                      "their scores."),
             vx::returns("list[FuseableT]")
                 .doc("A new list of the caller's own items, each id once (its first occurrence), highest fused score "
                      "first; ties keep their order of first appearance.")},
            wrr, "Fuse ranked lists by weighted reciprocal rank; the first object of each id is kept.");
}
