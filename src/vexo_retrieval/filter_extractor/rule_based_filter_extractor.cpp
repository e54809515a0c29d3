// Deterministic filter extraction: regular expressions and callables, compiled
// once at construction and checked against an optional metadata catalogue, turn
// a query into search text, filter clauses, query options and retriever
// parameters. Each protected step is a method a subclass may replace; while it
// is not replaced, extraction runs the C++ body directly, with what each rule
// needs prepared at construction.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/literal_set.hpp"
#include "core/regex_literal.hpp"
#include "vexo_retrieval/filter_extractor/common.hpp"
#include "vexo_retrieval/filter_extractor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::filter_extractor::texts;

vx::Globals globals;
vx::Kept pattern_type, match_type;  // re.Pattern, re.Match
// re.Pattern.search, re.Match.group and str.strip, called on their exact types
// without a lookup per call (neither pattern nor match can be subclassed). A
// pattern or match of another engine is used through its own methods.
vx::Kept pattern_search, match_group, str_strip;
vx::Kept filter_operator;            // the data store's FilterOperator
vx::Kept type_adapter_class;         // pydantic's TypeAdapter, as this module had it when loaded
long long literal_unsafe_flags = 0;  // re.IGNORECASE | re.VERBOSE: flags under which a pattern's text is not read

// What extraction reads of the extractor and of the configuration's models,
// where instances keep it.
vx::InstanceAttr compiled_query_of("_compiled_query"), compiled_fields_of("_compiled_fields"),
    prepared_rules_of("_prepared_rules"), catalog_lookup_of("_catalog_lookup"), type_adapters_of("_type_adapters"),
    item_type_adapters_of("_item_type_adapters"), rules_of("_rules"), params_type_of("_retrieval_params_type"),
    query_options_of("query_options"), operator_of("operator"), python_type_of("python_type"),
    allowed_values_of("allowed_values");

// The protected steps as defined here, to tell them from a replacement.
vx::Kept own_apply_query_rule, own_extract_from_match, own_apply_field_rule, own_resolve_field_value,
    own_resolve_collection_value, own_resolve_scalar_value, own_coerce_value, own_validate_field_value;

bool is_pattern(nb::handle rule) { return rule.type().is(pattern_type) || vx::isinstance(rule, pattern_type); }
bool is_callable_rule(nb::handle rule) { return PyCallable_Check(rule.ptr()) && !is_pattern(rule); }

nb::object strip(nb::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) return vx::call1(str_strip, text);
    return vx::Call().method(text, "strip");
}

// ---------------------------------------------------------------------------
// Rules prepared at construction
//
// What extraction needs of each entry of _compiled_fields, read once when the
// extractor is built and kept in `_prepared_rules`: one host tuple per entry,
// which the collector sees through, and the texts that the patterns' matches
// must hold, gathered in one LiteralSet that finds them all in one pass over a
// query, with each entry's text and lead (Patterns, kept by a holder that copy
// and pickle make again from the patterns). A pattern whose text is absent is
// not searched; one whose matches hold at most so many characters before the
// text is searched from there. A prepared entry is used only while
// _compiled_fields holds the very same key and (rule, field rule) pair at its
// position; anything else is read as it stands.

enum Slot : Py_ssize_t { kKey, kEntry, kValueGroup, kOperator, kCollection, kSlots };

// The texts of the entries' patterns, and which one each entry's holds.
struct Patterns {
    struct Text {
        Py_ssize_t literal = -1;  // in `set`: the text every match of the pattern holds; -1: none known
        Py_ssize_t lead = -1;     // at most this many characters of a match come before it; -1: not known
    };
    explicit Patterns(const std::vector<std::u32string>& literals) : set(literals) {}
    vexo::core::LiteralSet set;
    std::vector<Text> of_entry;  // by position in _compiled_fields
};

vx::Kept literal_patterns_function;  // this module's _literal_patterns, the holder's recipe

// A prepared entry as extraction reads it (borrowed from its tuple).
struct Prepared {
    Patterns::Text text;
    nb::handle value_group;  // True/False: whether the pattern has a group named "value"; None: not known
    nb::handle op;           // the rule's operator at construction, or None
    nb::handle collection;   // True/False: whether op is a collection operator; None: not known
};

// The text every match of a pattern of ours holds (empty when none is known),
// and how far before it a match may start.
vexo::core::RequiredLiteral required_text(nb::handle pattern) {
    nb::object source = vx::getattr(pattern, "pattern");
    std::optional<long long> flags = vx::small_int(vx::getattr(pattern, "flags"));
    if (!flags || !PyUnicode_CheckExact(source.ptr()) || (*flags & literal_unsafe_flags)) return {};
    std::u32string code_points;
    vx::append_code_points(source, code_points);
    return vexo::core::required_literal(code_points);
}

// The Patterns of the entries' patterns (one per entry, in order; anything but
// a pattern of ours stands for none), kept by a holder whose recipe is the
// tuple of those patterns, so a copy's texts stay those of its entries; None
// when none holds a text.
nb::object literal_patterns(nb::handle patterns) {
    nb::tuple of_entries(patterns);
    std::vector<std::u32string> literals;
    std::vector<Patterns::Text> texts(of_entries.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        nb::handle pattern = PyTuple_GET_ITEM(of_entries.ptr(), static_cast<Py_ssize_t>(i));  // held by the tuple
        if (!pattern.type().is(pattern_type)) continue;
        vexo::core::RequiredLiteral required = required_text(pattern);
        if (required.text.empty()) continue;
        texts[i].literal = static_cast<Py_ssize_t>(literals.size());
        literals.push_back(std::move(required.text));
        if (required.lead <= static_cast<std::size_t>(PY_SSIZE_T_MAX))  // kUnbounded is not
            texts[i].lead = static_cast<Py_ssize_t>(required.lead);
    }
    if (literals.empty()) return nb::none();
    auto held = std::make_unique<Patterns>(literals);
    held->of_entry = std::move(texts);
    return vx::hold(std::move(held), literal_patterns_function, nb::make_tuple(of_entries));
}

// The prepared tuple of one entry. Only what reading runs no host code for is
// prepared: a pattern of ours, an operator of the data store's enumeration in
// a rule of ours. `pattern` is set to the entry's pattern when it is ours.
nb::object prepare_rule(nb::handle key, nb::handle entry, nb::handle array_operators, nb::object& pattern) {
    nb::object value_group = nb::none(), op = nb::none(), collection = nb::none();
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        nb::handle compiled = PyTuple_GET_ITEM(entry.ptr(), 0), field_rule = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (compiled.type().is(pattern_type)) {
            pattern = nb::borrow(compiled);
            value_group = nb::bool_(vx::contains(vx::getattr(compiled, "groupindex"), vx::intern("value")));
        }
        if (field_rule.type().is(globals["FieldExtractionRule"])) {
            op = vx::getattr(field_rule, "operator");
            if (op.type().is(filter_operator) && PyFrozenSet_CheckExact(array_operators.ptr()))
                collection = nb::bool_(vx::contains(array_operators, op));
        }
    }
    return nb::make_tuple(key, entry, value_group, op, collection);
}

// (ARRAY_FILTER_OPERATORS as read now, [prepared tuple per entry of
// compiled_fields], the Patterns of their texts or None, frozenset of the
// adapters made for fields of type str).
nb::object prepare_rules(nb::handle compiled_fields, const std::vector<nb::object>& str_adapters) {
    nb::object array_operators = globals["ARRAY_FILTER_OPERATORS"];
    std::vector<nb::object> rules, patterns;
    if (PyDict_CheckExact(compiled_fields.ptr())) {
        vx::for_each_entry(compiled_fields, [&](nb::handle key, nb::handle entry) {
            nb::object pattern = nb::none();
            rules.push_back(prepare_rule(key, entry, array_operators, pattern));
            patterns.push_back(std::move(pattern));
        });
    }
    nb::object str_adapter_set = vx::call1(vx::builtin("frozenset"), vx::to_list(str_adapters));
    return nb::make_tuple(array_operators, vx::to_list(rules), literal_patterns(vx::to_list(patterns)),
                          str_adapter_set);
}

enum PreparedSlot : Py_ssize_t { kArrayOperators, kRules, kPatterns, kStrAdapters, kPreparedSlots };

// The extractor's prepared rules when they have the shape prepare_rules gives, else null.
PyObject* prepared_tuple(nb::handle held) {
    PyObject* h = held.ptr();
    if (!PyTuple_CheckExact(h) || PyTuple_GET_SIZE(h) != kPreparedSlots ||
        !PyList_CheckExact(PyTuple_GET_ITEM(h, kRules)) || !PyFrozenSet_CheckExact(PyTuple_GET_ITEM(h, kStrAdapters)))
        return nullptr;
    return h;
}

// The prepared rules of an extractor, looked up by position.
class PreparedRules {
public:
    // `held`: the extractor's _prepared_rules, kept alive by the caller.
    explicit PreparedRules(nb::handle held) {
        PyObject* h = prepared_tuple(held);
        if (!h) return;
        array_operators_ = PyTuple_GET_ITEM(h, kArrayOperators);
        rules_ = PyTuple_GET_ITEM(h, kRules);
        patterns_ = vx::held<Patterns>(PyTuple_GET_ITEM(h, kPatterns));
    }
    nb::handle array_operators() const { return array_operators_; }

    // The entry at `index` when it was prepared from this key and entry.
    bool find(Py_ssize_t index, PyObject* key, PyObject* entry, Prepared& out) const {
        if (!rules_ || index >= PyList_GET_SIZE(rules_)) return false;
        PyObject* rule = PyList_GET_ITEM(rules_, index);
        if (!PyTuple_CheckExact(rule) || PyTuple_GET_SIZE(rule) != kSlots || PyTuple_GET_ITEM(rule, kKey) != key ||
            PyTuple_GET_ITEM(rule, kEntry) != entry)
            return false;
        Patterns::Text text;
        if (patterns_ && static_cast<std::size_t>(index) < patterns_->of_entry.size())
            text = patterns_->of_entry[static_cast<std::size_t>(index)];
        out = {text, PyTuple_GET_ITEM(rule, kValueGroup), PyTuple_GET_ITEM(rule, kOperator),
               PyTuple_GET_ITEM(rule, kCollection)};
        return true;
    }

    // Where a search of the rule's pattern in `input` may start: kCannotMatch
    // when `input` lacks the text every match holds, else the first index at
    // which a match may start (0 when nothing is known). The texts of all
    // rules are looked for at once, on the first question.
    static constexpr Py_ssize_t kCannotMatch = -1;
    Py_ssize_t search_start(const Prepared& p, nb::handle input) {
        const Patterns::Text& text = p.text;
        if (text.literal < 0 || !patterns_ || static_cast<std::size_t>(text.literal) >= patterns_->set.size() ||
            !PyUnicode_Check(input.ptr()))
            return 0;
        if (first_.empty()) {
            PyObject* s = input.ptr();
            auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
            const vexo::core::LiteralSet& set = patterns_->set;
            switch (PyUnicode_KIND(s)) {
                case PyUnicode_1BYTE_KIND: set.first_occurrences(PyUnicode_1BYTE_DATA(s), n, first_); break;
                case PyUnicode_2BYTE_KIND: set.first_occurrences(PyUnicode_2BYTE_DATA(s), n, first_); break;
                default: set.first_occurrences(PyUnicode_4BYTE_DATA(s), n, first_); break;
            }
        }
        std::size_t first = first_[static_cast<std::size_t>(text.literal)];
        if (first == vexo::core::LiteralSet::npos) return kCannotMatch;
        if (text.lead < 0) return 0;
        auto at = static_cast<Py_ssize_t>(first);  // an index into a str: within Py_ssize_t
        return at > text.lead ? at - text.lead : 0;
    }

private:
    PyObject* array_operators_ = nullptr;
    PyObject* rules_ = nullptr;
    const Patterns* patterns_ = nullptr;
    // Where each text of the set first occurs in the query: empty until the
    // first question, then one place per text (a set holds at least one).
    std::vector<std::size_t> first_;
};

// ---------------------------------------------------------------------------
// What one extraction reads of the extractor, each on first use.

struct Ctx {
    explicit Ctx(nb::handle self)
        : self(self),
          apply_query_rule(self, "_apply_query_rule", own_apply_query_rule),
          apply_field_rule(self, "_apply_field_rule", own_apply_field_rule),
          resolve_field_value(self, "_resolve_field_value", own_resolve_field_value),
          extract_from_match(self, "_extract_from_match", own_extract_from_match),
          resolve_collection(self, "_resolve_collection_value", own_resolve_collection_value),
          resolve_scalar(self, "_resolve_scalar_value", own_resolve_scalar_value),
          coerce(self, "_coerce_value", own_coerce_value),
          validate(self, "_validate_field_value", own_validate_field_value) {}
    nb::handle lookup() { return state(lookup_, catalog_lookup_of); }
    nb::handle adapters() { return state(adapters_, type_adapters_of); }
    nb::handle item_adapters() {
        if (!item_adapters_.is_valid()) item_adapters_ = item_type_adapters_of(self, nb::none());
        return item_adapters_;
    }
    nb::handle array_operators() {
        if (!array_operators_.is_valid()) array_operators_ = globals["ARRAY_FILTER_OPERATORS"];
        return array_operators_;
    }
    nb::handle prepared() {
        if (!prepared_.is_valid()) prepared_ = prepared_rules_of(self, nb::none());
        return prepared_;
    }
    // Whether `adapter` is one made at construction for a field of type str:
    // it gives back an exact str as it is, so its validation can be passed over
    // while its validate_python is still pydantic's own (the host may replace it
    // at any time). Only pydantic's own adapters, hashed by identity, are looked
    // up: the look-up runs no host code.
    bool keeps_str(nb::handle adapter) {
        if (!adapter.type().is(type_adapter_class) || Py_TYPE(adapter.ptr())->tp_hash != PyBaseObject_Type.tp_hash)
            return false;
        PyObject* h = prepared_tuple(prepared());
        return h && vx::contains(PyTuple_GET_ITEM(h, kStrAdapters), adapter) &&
               vx::adapter_core_validator(adapter).is_valid();
    }

    nb::handle self;
    vx::Hook apply_query_rule, apply_field_rule, resolve_field_value, extract_from_match, resolve_collection,
        resolve_scalar, coerce, validate;

private:
    nb::handle state(nb::object& slot, vx::InstanceAttr& read) {
        if (!slot.is_valid()) slot = read(self);
        return slot;
    }
    nb::object lookup_, adapters_, item_adapters_, array_operators_, prepared_;
};

// One rule of _compiled_fields as extraction applies it; `prepared` is null
// where nothing was prepared for it.
struct Rule {
    nb::handle key, compiled, field_rule;
    const Prepared* prepared;
};

// ---------------------------------------------------------------------------
// Messages

[[noreturn]] void no_match(nb::handle input) {
    vx::raise(vx::Coded::Value, vx::message(texts::kQueryRuleNoMatch, nb::repr(input)));
}

[[noreturn]] void cannot_coerce(nb::handle key, nb::handle raw, nb::handle python_type, nb::handle cause) {
    nb::str text = vx::message(texts::kCannotCoerce, nb::repr(key), nb::repr(raw), nb::repr(python_type));
    if (cause.is_valid()) vx::raise_from(vx::Coded::Value, text, cause);
    vx::raise(vx::Coded::Value, text);
}

// adapter.validate_python(value); an Exception it raises goes to `translate`,
// which raises the library's error in its place; anything else passes.
template <class F>
nb::object validated(nb::handle adapter, nb::handle value, F&& translate) {
    vx::Outcome r = vx::attempt([&] { return vx::validate_python(adapter, value); });
    return vx::recover(r, translate);
}

// The same for the adapter of a field, which may be one that keeps a str as it is.
template <class F>
nb::object adapted(Ctx& c, nb::handle adapter, nb::handle value, F&& translate) {
    if (PyUnicode_CheckExact(value.ptr()) && c.keeps_str(adapter)) return nb::borrow(value);
    return validated(adapter, value, translate);
}

// The adapter of a field: the one stored at construction, else one built now.
nb::object field_adapter(nb::handle stored, nb::handle key, nb::handle descriptor) {
    nb::object adapter = vx::get(stored, key, nb::none());
    if (!adapter.is_none()) return adapter;
    return vx::call1(globals["TypeAdapter"], vx::getattr(descriptor, "python_type"));
}

// ---------------------------------------------------------------------------
// Matching

// match.group(which)
nb::object group(nb::handle match, nb::handle which) {
    if (match.type().is(match_type)) return vx::call2(match_group, match, which);
    return vx::Call().arg(which).method(match, "group");
}

// `value_group`: whether the match's pattern has a group named "value", when known.
nb::object extract_from_match_impl(nb::handle match, nb::handle value_group) {
    nb::handle value_name = vx::intern("value");
    bool named = value_group.is_valid() && !value_group.is_none()
                     ? value_group.is(Py_True)
                     : vx::contains(vx::getattr(vx::getattr(match, "re"), "groupindex"), value_name);
    if (named) return group(match, value_name);
    return group(match, vx::getattr(match, "lastindex").is_none() ? nb::int_(0) : nb::int_(1));
}

// The text a pattern finds in `input`, stripped; null when it finds nothing. A
// selected group that took no part in the match counts as nothing found.
// `start` (a pattern of ours only) is where the first match can start at the
// earliest: a search from there finds the match a search from 0 finds, but
// shows `start` as its pos, so it is used only while the match stays with us.
nb::object search(Ctx& c, nb::handle pattern, nb::handle input, nb::handle value_group, Py_ssize_t start = 0) {
    nb::object match;
    if (start > 0 && c.extract_from_match.own())
        match = vx::Call().arg(pattern).arg(input).arg(nb::int_(start))(pattern_search);
    else
        match = is_pattern(pattern) ? vx::call2(pattern_search, pattern, input)
                                    : vx::Call().arg(input).method(pattern, "search");
    if (match.is_none()) return nb::object();
    nb::object text = c.extract_from_match.own() ? extract_from_match_impl(match, value_group)
                                                 : vx::call1(c.extract_from_match.bound(), match);
    if (text.is_none()) return nb::object();
    return strip(text);
}

nb::object apply_query_rule_impl(Ctx& c, nb::handle rule, nb::handle input) {
    nb::object text;
    if (is_callable_rule(rule)) {
        nb::object value = vx::call1(rule, input);
        if (!value.is_none() && !PyUnicode_Check(value.ptr()))
            vx::raise(vx::Coded::Value, vx::message(texts::kQueryRuleUnsupported, nb::repr(value)));
        if (value.is_none()) no_match(input);
        text = strip(value);
    } else {
        text = search(c, rule, input, nb::handle());
        if (!text.is_valid()) no_match(input);
    }
    if (!vx::truthy(text)) vx::raise(vx::Coded::Value, vx::message(texts::kQueryRuleEmpty, nb::repr(input)));
    return text;
}

// The raw value of a field rule; null for no value. A pattern whose every
// match holds a text that the input lacks is not searched.
nb::object apply_field_rule_impl(Ctx& c, nb::handle rule, nb::handle input, const Prepared* prepared,
                                 PreparedRules* rules) {
    Py_ssize_t start = prepared && rules ? rules->search_start(*prepared, input) : 0;
    if (start == PreparedRules::kCannotMatch) return nb::object();
    if (is_callable_rule(rule)) {
        nb::object value = vx::call1(rule, input);
        return value.is_none() ? nb::object() : value;
    }
    return search(c, rule, input, prepared ? prepared->value_group : nb::handle(), start);
}

// ---------------------------------------------------------------------------
// Resolution against the catalogue

nb::object coerce_value_impl(Ctx& c, nb::handle key, nb::handle raw, nb::handle descriptor) {
    nb::object python_type = python_type_of(descriptor);
    if (python_type.is(vx::builtin("bool"))) {
        nb::object lowered = vx::Call().method(raw, "lower");
        if (vx::contains(globals["_BOOL_TRUE_VALUES"], lowered)) return nb::borrow(Py_True);
        if (vx::contains(globals["_BOOL_FALSE_VALUES"], lowered)) return nb::borrow(Py_False);
        cannot_coerce(key, raw, python_type, nb::handle());
    }
    return adapted(c, field_adapter(c.adapters(), key, descriptor), raw,
                   [&](nb::handle failure) -> nb::object { cannot_coerce(key, raw, python_type, failure); });
}

nb::object resolve_scalar_value_impl(Ctx& c, nb::handle key, nb::handle raw, nb::handle descriptor) {
    if (PyUnicode_Check(raw.ptr())) {
        if (descriptor.is_none()) return nb::borrow(raw);
        if (c.coerce.own()) return coerce_value_impl(c, key, raw, descriptor);
        return vx::Call().arg(key).arg(raw).arg(descriptor)(c.coerce.bound());
    }
    if (descriptor.is_none()) return nb::borrow(raw);
    // Validated against the type, kept as the callable returned it.
    validated(field_adapter(c.adapters(), key, descriptor), raw, [&](nb::handle failure) -> nb::object {
        nb::object python_type = vx::getattr(descriptor, "python_type");
        vx::raise_from(vx::Coded::Value,
                       vx::message(texts::kCallableWrongType, nb::repr(key), nb::repr(raw), nb::repr(python_type)),
                       failure);
    });
    return nb::borrow(raw);
}

nb::object validate_field_value_impl(nb::handle key, nb::handle value, nb::handle descriptor) {
    nb::object allowed = allowed_values_of(descriptor);
    if (!allowed.is_none() && !vx::contains(allowed, value))
        vx::raise(vx::Coded::Value,
                  vx::message(texts::kValueNotAllowed, nb::repr(key), nb::repr(value), nb::repr(allowed)));
    return nb::none();
}

// The item type of a collection-typed field, or null: list, set and frozenset
// (bare or of T), a tuple of any length (bare or tuple[T, ...]), or an optional
// of one of these. A tuple of fixed length holds no one item type.
nb::object item_type(nb::handle python_type) {
    nb::object type = vexo_retrieval::filter_extractor::unwrap_optional(python_type);
    nb::object origin = vx::call1(globals["get_origin"], type);
    nb::handle tuple_type = vx::builtin("tuple");
    for (nb::handle collection : {vx::builtin("list"), vx::builtin("set"), vx::builtin("frozenset"), tuple_type}) {
        if (type.is(collection)) return globals["Any"];
        if (!origin.is(collection)) continue;
        nb::object args = vx::call1(globals["get_args"], type);
        Py_ssize_t count = vx::len(args);
        if (!collection.is(tuple_type)) return count == 1 ? vx::getitem(args, nb::int_(0)) : globals["Any"];
        if (count == 2 && vx::getitem(args, nb::int_(1)).is(Py_Ellipsis)) return vx::getitem(args, nb::int_(0));
        return nb::object();
    }
    return nb::object();
}

// The type a collection element is checked against: a collection field's item type, else the field's type.
nb::object element_type(nb::handle descriptor) {
    nb::object python_type = vx::getattr(descriptor, "python_type");
    nb::object item = item_type(python_type);
    return item.is_valid() ? item : python_type;
}

// The adapter collection elements are coerced by. A collection-typed field checks
// its elements against the item type, so one extracted tag is a list of one
// tag; any other field checks them against its own type.
nb::object element_adapter(Ctx& c, nb::handle key, nb::handle descriptor) {
    nb::handle items_by_key = c.item_adapters();
    nb::object adapter = items_by_key.is_none() ? nb::none() : vx::get(items_by_key, key, nb::none());
    if (!adapter.is_none()) return adapter;
    // A catalogue field without a stored item adapter holds no collection; for any
    // other key the descriptor's own type decides, as at construction.
    nb::object item;
    if (items_by_key.is_none() || !vx::contains(c.adapters(), key))
        item = item_type(vx::getattr(descriptor, "python_type"));
    return item.is_valid() ? vx::call1(globals["TypeAdapter"], item) : field_adapter(c.adapters(), key, descriptor);
}

// Each element of a collection value, coerced one by one.
nb::object resolve_collection_value_impl(Ctx& c, nb::handle key, nb::handle raw, nb::handle descriptor) {
    nb::object items =
        PyList_Check(raw.ptr()) ? nb::borrow(raw) : nb::object(vx::to_list(std::vector{nb::borrow(raw)}));
    nb::object adapter = element_adapter(c, key, descriptor);
    nb::object allowed = allowed_values_of(descriptor);
    nb::list out = vx::new_list();
    vx::for_each(items, [&](nb::handle item) {
        nb::object coerced = adapted(c, adapter, item, [&](nb::handle failure) -> nb::object {
            vx::raise_from(vx::Coded::Value,
                           vx::message(texts::kElementCannotCoerce, nb::repr(key), nb::repr(item),
                                       nb::repr(element_type(descriptor))),
                           failure);
        });
        if (!allowed.is_none() && !vx::contains(allowed, coerced))
            vx::raise(vx::Coded::Value,
                      vx::message(texts::kElementNotAllowed, nb::repr(key), nb::repr(coerced), nb::repr(allowed)));
        out.append(coerced);
    });
    return out;
}

// Whether a rule's operator takes a list: as prepared, while the rule still
// has that operator and the module the same set of collection operators.
bool is_collection(Ctx& c, nb::handle op, const Prepared* prepared, const PreparedRules* rules) {
    if (prepared && !prepared->collection.is_none() && op.is(prepared->op) && rules &&
        c.array_operators().is(rules->array_operators()))
        return prepared->collection.is(Py_True);
    return vx::contains(c.array_operators(), op);
}

nb::object resolve_field_value_impl(Ctx& c, nb::handle key, nb::handle raw, nb::handle field_rule,
                                    const Prepared* prepared, const PreparedRules* rules) {
    nb::object descriptor = vx::get(c.lookup(), key, nb::none());
    if (!descriptor.is_none() && is_collection(c, operator_of(field_rule), prepared, rules)) {
        if (c.resolve_collection.own()) return resolve_collection_value_impl(c, key, raw, descriptor);
        return vx::Call().arg(key).arg(raw).arg(descriptor)(c.resolve_collection.bound());
    }
    nb::object value = c.resolve_scalar.own() ? resolve_scalar_value_impl(c, key, raw, descriptor)
                                              : vx::Call().arg(key).arg(raw).arg(descriptor)(c.resolve_scalar.bound());
    if (!descriptor.is_none()) {
        if (c.validate.own()) validate_field_value_impl(key, value, descriptor);
        else vx::Call().arg(key).arg(value).arg(descriptor)(c.validate.bound());
    }
    return value;
}

// ---------------------------------------------------------------------------
// Construction

nb::object compile_rule(vx::Args& a) {
    nb::handle rule = a["rule"];
    if (PyUnicode_Check(rule.ptr())) return vx::call1(vx::getattr(globals["re"], "compile"), rule);
    return nb::borrow(rule);
}

// Refuses a rule whose key or operator the catalogue does not allow.
void check_against_catalogue(nb::handle lookup, nb::handle key, nb::handle field_rule) {
    if (!vx::contains(lookup, key)) {
        nb::object valid = vx::call1(vx::builtin("sorted"), lookup);
        vx::raise(vx::Coded::Value, vx::message(texts::kKeyNotInCatalog, nb::repr(key), nb::repr(valid)));
    }
    nb::object allowed = vx::getattr(vx::getitem(lookup, key), "allowed_operators");
    nb::object operator_ = vx::getattr(field_rule, "operator");
    if (!vx::contains(allowed, operator_))
        vx::raise(vx::Coded::Value,
                  vx::message(texts::kOperatorNotAllowed, nb::repr(key), nb::repr(operator_), nb::repr(allowed)));
}

nb::object compile_field_rules(vx::Args& a) {
    nb::handle self = a["self"], query_filter = a["query_filter"];
    nb::dict result = vx::new_dict();
    if (query_filter.is_none()) return result;
    bool checked = !vx::getattr(self, "_catalog").is_none();
    nb::object lookup = vx::getattr(self, "_catalog_lookup");
    vx::for_each_item(query_filter, [&](nb::handle key, nb::handle field_rule) {
        if (checked) check_against_catalogue(lookup, key, field_rule);
        nb::object compiled = vx::Call().arg(vx::getattr(field_rule, "rule")).method(self, "_compile_rule");
        result[key] = nb::make_tuple(compiled, field_rule);
    });
    return result;
}

// Each catalogue field by name (a later namesake wins), with the adapter of its
// type and, for a collection-typed field, of its items. Gives the adapters made
// for the type str: pydantic's own, which give back an exact str as it is.
std::vector<nb::object> index_catalogue(nb::handle self, nb::handle catalog) {
    nb::dict lookup = vx::new_dict(), adapters = vx::new_dict(), item_adapters = vx::new_dict();
    std::vector<nb::object> str_adapters;
    if (!catalog.is_none()) {
        nb::object fields = vx::getattr(catalog, "fields");
        vx::for_each(fields, [&](nb::handle field) { lookup[vx::getattr(field, "name")] = field; });
        nb::object adapter_cls = globals["TypeAdapter"];
        auto adapter_of = [&](nb::handle type) {
            nb::object adapter = vx::call1(adapter_cls, type);
            if (type.is(vx::builtin("str")) && adapter.type().is(type_adapter_class)) str_adapters.push_back(adapter);
            return adapter;
        };
        vx::for_each(fields, [&](nb::handle field) {
            nb::object python_type = vx::getattr(field, "python_type");
            nb::object name = vx::getattr(field, "name");
            adapters[name] = adapter_of(python_type);
            nb::object item = item_type(python_type);
            if (item.is_valid()) item_adapters[name] = adapter_of(item);
            else if (vx::contains(item_adapters, name))  // a later namesake that holds no collection
                vx::Call().arg(name).method(item_adapters, "pop");
        });
    }
    vx::setattr(self, "_catalog_lookup", lookup);
    vx::setattr(self, "_type_adapters", adapters);
    vx::setattr(self, "_item_type_adapters", item_adapters);
    return str_adapters;
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], rules = a["rules"], catalog = a["metadata_catalog"];
    vx::setattr(self, "_rules", rules);
    vx::setattr(self, "_catalog", catalog);
    vx::setattr(self, "_retrieval_params_type", a["retrieval_params_type"]);
    std::vector<nb::object> str_adapters = index_catalogue(self, catalog);
    nb::object query = vx::getattr(rules, "query");
    vx::setattr(self, "_compiled_query",
                query.is_none() ? nb::none() : vx::Call().arg(query).method(self, "_compile_rule"));
    nb::object fields = vx::Call().arg(vx::getattr(rules, "query_filter")).method(self, "_compile_field_rules");
    vx::setattr(self, "_compiled_fields", fields);
    vx::setattr(self, "_prepared_rules", prepare_rules(fields, str_adapters));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Extraction

// Appends the clause of one rule when it finds a value.
void apply_rule(Ctx& c, const Rule& r, PreparedRules& rules, nb::handle input, nb::list& clauses) {
    nb::object raw = c.apply_field_rule.own() ? apply_field_rule_impl(c, r.compiled, input, r.prepared, &rules)
                                              : vx::call2(c.apply_field_rule.bound(), r.compiled, input);
    if (!raw.is_valid() || raw.is_none()) return;
    nb::object value = c.resolve_field_value.own()
                           ? resolve_field_value_impl(c, r.key, raw, r.field_rule, r.prepared, &rules)
                           : vx::Call().arg(r.key).arg(raw).arg(r.field_rule)(c.resolve_field_value.bound());
    clauses.append(vx::Call()
                       .kw("key", r.key)
                       .kw("value", value)
                       .kw("operator", operator_of(r.field_rule))(globals["FilterClause"]));
}

// The same for one entry of the compiled rules: a (compiled rule, field rule)
// pair; `prepared` is what was prepared for it, or null.
void apply_entry(Ctx& c, PreparedRules& rules, const Prepared* prepared, nb::handle key, nb::handle entry,
                 nb::handle input, nb::list& clauses) {
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        // The held tuple keeps both items alive.
        apply_rule(c, {key, PyTuple_GET_ITEM(entry.ptr(), 0), PyTuple_GET_ITEM(entry.ptr(), 1), prepared}, rules, input,
                   clauses);
        return;
    }
    std::vector<nb::object> pair = vx::unpack(entry, 2);
    apply_rule(c, {key, pair[0], pair[1], nullptr}, rules, input, clauses);
}

// One clause per field rule that finds a value, in the order of the rules.
nb::list apply_field_rules(Ctx& c, nb::handle input) {
    nb::list clauses = vx::new_list();
    nb::object fields = compiled_fields_of(c.self);
    PreparedRules rules(c.prepared());
    if (PyDict_CheckExact(fields.ptr())) {
        Py_ssize_t index = 0;
        // The dict's own entries, matched by position with the prepared rules.
        // A rule that adds or removes an entry stops the walk, as the dict's
        // own iterator does (the other road walks items()).
        vx::for_each_entry(fields, [&](nb::handle key, nb::handle entry) {
            Py_ssize_t at = index++;
            Prepared prepared;
            bool found = rules.find(at, key.ptr(), entry.ptr(), prepared);
            // Applying the first rule reads the step; from then on, while it is
            // ours, a rule whose pattern cannot match is passed over: telling
            // so runs no host code.
            if (found && at > 0 && c.apply_field_rule.own() &&
                rules.search_start(prepared, input) == PreparedRules::kCannotMatch)
                return;
            apply_entry(c, rules, found ? &prepared : nullptr, key, entry, input, clauses);
        });
    } else {
        Py_ssize_t index = 0;
        vx::for_each_item(fields, [&](nb::handle key, nb::handle entry) {
            Prepared prepared;
            bool found = rules.find(index++, key.ptr(), entry.ptr(), prepared);
            apply_entry(c, rules, found ? &prepared : nullptr, key, entry, input, clauses);
        });
    }
    return clauses;
}

nb::object search_text(Ctx& c, nb::handle input) {
    nb::object compiled_query = compiled_query_of(c.self);
    if (compiled_query.is_none()) return strip(input);
    if (c.apply_query_rule.own()) return apply_query_rule_impl(c, compiled_query, input);
    return vx::call2(c.apply_query_rule.bound(), compiled_query, input);
}

// The result's nested records go as their fields where nothing can fail: the
// result's one validation builds them without a class call each.
nb::object query_options(nb::handle self, nb::handle input) {
    nb::object make_options = query_options_of(rules_of(self));
    if (make_options.is_none()) return vx::new_dict();
    nb::object options = vx::call1(make_options, input);
    if (!vx::isinstance(options, globals["QueryOptions"]))
        vx::raise(vx::Coded::Type, vx::message(texts::kOptionsUnsupported));
    return options;
}

nb::object extraction(nb::handle self, nb::handle input) {
    Ctx c(self);
    nb::object text = search_text(c, input);
    nb::list clauses = apply_field_rules(c, input);
    nb::object query_filter = nb::none();
    if (clauses.size() > 0) {
        nb::dict fields = vx::new_dict();
        fields["filters"] = clauses;
        fields["condition"] = vx::getattr(globals["FilterCondition"], "AND");
        query_filter = fields;
    }
    nb::object options = query_options(self, input);
    nb::object params_type = params_type_of(self);
    nb::object params = params_type.is_none() ? nb::none() : vx::Call()(params_type);
    return vx::Call()
        .kw("query", text)
        .kw("query_filter", query_filter)
        .kw("query_options", options)
        .kw("retriever_params", params)(globals["FilterExtractionResult"]);
}

vx::Coro extract(vx::Args a) { co_return extraction(a["self"], a["query"]); }

// The protected steps, as the host calls them.

nb::object apply_query_rule(vx::Args& a) {
    Ctx c(a["self"]);
    return apply_query_rule_impl(c, a["rule"], a["original_input"]);
}

nb::object extract_from_match(vx::Args& a) { return extract_from_match_impl(a["match"], nb::handle()); }

nb::object apply_field_rule(vx::Args& a) {
    Ctx c(a["self"]);
    nb::object raw = apply_field_rule_impl(c, a["compiled_rule"], a["original_input"], nullptr, nullptr);
    return raw.is_valid() ? raw : nb::none();
}

nb::object resolve_field_value(vx::Args& a) {
    Ctx c(a["self"]);
    return resolve_field_value_impl(c, a["key"], a["raw"], a["field_rule"], nullptr, nullptr);
}

nb::object resolve_collection_value(vx::Args& a) {
    Ctx c(a["self"]);
    return resolve_collection_value_impl(c, a["key"], a["raw"], a["descriptor"]);
}

nb::object resolve_scalar_value(vx::Args& a) {
    Ctx c(a["self"]);
    return resolve_scalar_value_impl(c, a["key"], a["raw"], a["descriptor"]);
}

nb::object coerce_value(vx::Args& a) {
    Ctx c(a["self"]);
    return coerce_value_impl(c, a["key"], a["raw"], a["descriptor"]);
}

nb::object validate_field_value(vx::Args& a) {
    return validate_field_value_impl(a["key"], a["value"], a["descriptor"]);
}

nb::object make_literal_patterns(vx::Args& a) { return literal_patterns(a["patterns"]); }

}  // namespace

VX_MODULE("vexo_retrieval.filter_extractor.rule_based_filter_extractor") {
    m.attr("__doc__") = "Filter extraction by regular expressions and callables.";
    m.attr("re") = vx::import("re");
    vx::reexport(m, "typing", {"Any", "get_args", "get_origin"});
    vx::reexport(m, "pydantic", {"TypeAdapter"});
    vx::reexport(m, "vexo_datastore.core.filters.schema",
                 {"ARRAY_FILTER_OPERATORS", "FilterClause", "FilterCondition", "QueryFilter", "QueryOptions"});
    vx::reexport(m, "vexo_inference.schema.message", {"Message"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.filter_extractor", {"BaseFilterExtractor"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.schema",
                 {"ExtractorRule", "FieldDescriptor", "FieldExtractionRule", "FilterExtractionResult",
                  "MetadataCatalog", "RetrieverParamsType", "RuleBasedFilterConfig"});
    nb::handle frozenset = vx::builtin("frozenset");
    m.attr("_BOOL_TRUE_VALUES") = vx::call1(frozenset, nb::make_tuple("1", "true", "yes"));
    m.attr("_BOOL_FALSE_VALUES") = vx::call1(frozenset, nb::make_tuple("0", "false", "no"));
    globals.bind(m);
    nb::object re = m.attr("re");
    pattern_type = vx::getattr(re, "Pattern");
    pattern_search = vx::getattr(pattern_type, "search");
    match_type = vx::getattr(re, "Match");
    match_group = vx::getattr(match_type, "group");
    str_strip = vx::getattr(vx::builtin("str"), "strip");
    filter_operator = vx::import_from("vexo_datastore.core.filters.schema", "FilterOperator");
    type_adapter_class = m.attr("TypeAdapter");
    literal_unsafe_flags = nb::cast<long long>(vx::index(vx::getattr(re, "IGNORECASE"))) |
                           nb::cast<long long>(vx::index(vx::getattr(re, "VERBOSE")));

    literal_patterns_function =
        vx::def(m, "_literal_patterns",
                {vx::arg("patterns")
                     .ann("tuple[re.Pattern[str] | None, ...]")
                     .doc("The compiled pattern of each field rule, in order; None for an entry without one."),
                 vx::returns("Any")},
                make_literal_patterns,
                "The texts that the matches of each pattern hold, as kept by an extractor; None for none.");

    // The parameters the protected steps share.
    vx::Param key = vx::arg("key").ann("str").doc("The field key of the rule.");
    vx::Param original_input = vx::arg("original_input").ann("str").doc("The query as the caller passed it.");
    vx::Param descriptor = vx::arg("descriptor").ann("FieldDescriptor").doc("The catalogue field of the key.");
    vx::ClassBody body(m, "RuleBasedFilterExtractor",
                       "Extracts filters from a query by configured rules. `extract` accepts `history` and ignores "
                       "it: the same query gives the same result with any history.");
    body.def(
        "__init__",
        {"self",
         vx::arg("rules")
             .ann("RuleBasedFilterConfig")
             .doc("Every rule of the extractor, held by reference. Its query and query_filter rules are compiled and "
                  "checked here, once: replacing them on the configuration later changes nothing. Its query_options "
                  "callable is read at every extraction. A pattern string that is no valid regular expression raises "
                  "re.error."),
         vx::arg("metadata_catalog", nb::none())
             .ann("MetadataCatalog | None")
             .doc("The filterable fields. Each query_filter key must name one of them exactly (dotted path "
                  "included) and its operator be one the field allows, else RetrievalValueError; extracted "
                  "values are then converted to the field's type and checked against its allowed values. Of "
                  "two fields with one name the later counts. Defaults to None: any key and operator, values "
                  "as the rules find them."),
         vx::arg("retrieval_params_type", nb::none())
             .ann("RetrieverParamsType")
             .doc("A retriever-parameter model class, called with no arguments for each result's "
                  "retriever_params, so each result has its own. Defaults to None: no parameters."),
         vx::returns("None")},
        init, "Compile the rules and check them against the catalogue.");
    body.def_static(
            "_compile_rule",
            {vx::arg("rule").ann("ExtractorRule | Any").doc("A pattern string, a compiled pattern or a callable."),
             vx::returns("re.Pattern[str] | Any")},
            compile_rule, "A pattern string compiled without flags; a compiled pattern or callable as it is.")
        .def("_compile_field_rules",
             {"self",
              vx::arg("query_filter")
                  .ann("dict[str, FieldExtractionRule] | None")
                  .doc("The field rules by key, in the order they are applied; None for none."),
              vx::returns("dict[str, tuple[re.Pattern[str] | Any, FieldExtractionRule]]")},
             compile_field_rules, "Check each field rule against the catalogue and compile it.")
        .def(
            "_extract",
            {"self",
             vx::arg("query").ann("str").doc("The checked query as the caller passed it, surrounding blanks included."),
             vx::arg("history", nb::none()).ann("list[Message] | None").doc("Ignored."),
             vx::returns("FilterExtractionResult")},
            extract, "Apply the rules to the query.")
        .def("_apply_query_rule",
             {"self", vx::arg("rule").ann("re.Pattern[str] | Any").doc("The compiled query rule."), original_input,
              vx::returns("str")},
             apply_query_rule, "The search text the query rule extracts.")
        .def_static(
            "_extract_from_match",
            {vx::arg("match").ann("re.Match[str]").doc("A match of a rule's pattern."), vx::returns("str | None")},
            extract_from_match, "The text a match contributes: the value group, group 1, or all of it.")
        .def("_apply_field_rule",
             {"self", vx::arg("compiled_rule").ann("re.Pattern[str] | Any").doc("A compiled field rule."),
              original_input, vx::returns("Any")},
             apply_field_rule, "The raw value of one field rule, or None.")
        .def("_resolve_field_value",
             {"self", key, vx::arg("raw").ann("Any").doc("The rule's raw value."),
              vx::arg("field_rule").ann("FieldExtractionRule").doc("The rule, with its operator."), vx::returns("Any")},
             resolve_field_value, "The clause value of a raw value.")
        .def("_resolve_collection_value",
             {"self", key, vx::arg("raw").ann("Any").doc("The rule's raw value: a list, or one element."), descriptor,
              vx::returns("list[Any]")},
             resolve_collection_value, "A new list of coerced values.")
        .def("_resolve_scalar_value",
             {"self", key, vx::arg("raw").ann("Any").doc("The rule's raw value."),
              vx::arg("descriptor").ann("FieldDescriptor | None").doc("The catalogue field of the key, or None."),
              vx::returns("Any")},
             resolve_scalar_value, "One value, coerced or validated by the field's type.")
        .def("_coerce_value",
             {"self", key, vx::arg("raw").ann("str").doc("The extracted text."), descriptor, vx::returns("Any")},
             coerce_value, "A string converted to the field's type.")
        .def("_validate_field_value",
             {"self", key, vx::arg("value").ann("Any").doc("The resolved value."), descriptor, vx::returns("None")},
             validate_field_value, "Refuse a value outside the field's allowed values.");
    nb::dict& ns = body.ns();
    own_apply_query_rule = ns["_apply_query_rule"];
    own_extract_from_match = vx::getattr(ns["_extract_from_match"], "__func__");
    own_apply_field_rule = ns["_apply_field_rule"];
    own_resolve_field_value = ns["_resolve_field_value"];
    own_resolve_collection_value = ns["_resolve_collection_value"];
    own_resolve_scalar_value = ns["_resolve_scalar_value"];
    own_coerce_value = ns["_coerce_value"];
    own_validate_field_value = ns["_validate_field_value"];
    vexo_retrieval::filter_extractor::DirectExtract& direct = vexo_retrieval::filter_extractor::direct_extract();
    direct.function = ns["_extract"];
    direct.body = extraction;
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseFilterExtractor")));
}
