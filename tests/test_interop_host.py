"""The toolkit's host operations behave as the Python they stand for, errors included; so do its
look-ups of attributes and hooks when host code they run changes what they read.
"""

import decimal
import types

import numpy as np
import pydantic
import pytest

from hostile import run_alone
from vexo_retrieval import RetrievalRuntimeError, RetrievalValueError
import vexo_testing as t


class TestHostOperations:
    """The toolkit's host operations behave as the Python they stand for, errors included."""

    def test_get_reads_dicts_directly_and_other_mappings_through_their_get(self):
        import collections

        assert t.get({"a": 1}, "a", 0) == 1
        assert t.get({"a": 1}, "b", 0) == 0
        chained = collections.ChainMap({}, {"b": 2})
        assert t.get(chained, "b", None) == 2

        class Loud(dict):
            def get(self, key, fallback=None):
                return ("own", key)

        assert t.get(Loud(), "k", None) == ("own", "k")
        with pytest.raises(TypeError, match="unhashable"):
            t.get({}, [], None)

    def test_blank_text_is_told_as_strip_tells_it(self):
        # Every code point str.strip() trims, in each width a str is stored in, beside ones it keeps.
        spaces = [chr(c) for c in range(0x110000) if chr(c).isspace()]
        assert (" ".join(spaces)).strip() == ""
        for text in ["", " ", "\t\n\x1c\x85", "\u3000\u2029", " x ", "\u3000\U0001f600", "\x00", "\u200b", *spaces]:
            assert t.strips_to_nothing(text) is (not text.strip()), repr(text)
            assert t.has_non_space(text) is bool(text.strip()), repr(text)

        class Own(str):
            def strip(self):
                return "kept"

        # A subclass is asked; anything else with a strip() too, and its answer's truth counts.
        assert t.strips_to_nothing(Own("   ")) is False
        assert t.has_non_space(Own("   ")) is False  # read in place
        assert t.strips_to_nothing(b" \t ") is True and t.strips_to_nothing(b" x") is False
        with pytest.raises(AttributeError, match="strip"):
            t.strips_to_nothing(3)

    def test_pop_takes_the_key_out_or_gives_none(self):
        d = {"a": 1, "b": 2}
        assert t.pop(d, "a") == 1 and d == {"b": 2}
        assert t.pop(d, "zz") is None and d == {"b": 2}
        with pytest.raises(TypeError, match="unhashable"):
            t.pop(d, {})

    @pytest.mark.parametrize(
        ("start", "stop"), [(None, 2), (1, None), (None, -1), (None, 0), (None, 99), (-2, None), (None, None)]
    )
    def test_slice_is_the_hosts(self, start, stop):
        for seq in ([1, 2, 3], (1, 2, 3), "abc"):
            assert t.slice(seq, start, stop) == seq[start:stop]

    def test_slice_with_a_bad_index_is_the_hosts_type_error(self):
        with pytest.raises(TypeError, match="slice indices"):
            t.slice([1, 2], None, 1.5)

    def test_format_and_getattr_with_fallback(self):
        assert t.format(4.0, ".6f") == "4.000000"
        with pytest.raises(ValueError):
            t.format(4.0, "q")

        class Odd:
            @property
            def broken(self):
                raise KeyError("inside")

        for getattr_or in (t.getattr_or, t.getattr_named):
            assert getattr_or(Odd(), "missing", "fallback") == "fallback"
            assert getattr_or(Odd(), "__class__", None) is Odd
            with pytest.raises(KeyError):
                getattr_or(Odd(), "broken", None)
        with pytest.raises(TypeError):
            t.getattr_named(Odd(), 5, None)

    @pytest.mark.parametrize(
        ("value", "n", "error"),
        [
            ((1, 2), 2, None),
            (iter("ab"), 2, None),
            ((1,), 2, "not enough values to unpack (expected 2, got 1)"),
            ((1, 2, 3), 2, "too many values to unpack (expected 2)"),
            (5, 2, "cannot unpack non-iterable int object"),
        ],
    )
    def test_unpack_gives_the_interpreters_errors(self, value, n, error):
        if error is None:
            assert t.unpack(value, n) == list(value if not hasattr(value, "__next__") else "ab")
            return
        with pytest.raises((TypeError, ValueError)) as caught:
            t.unpack(value, n)
        assert str(caught.value) == error

    @pytest.mark.parametrize(
        "make",
        [list, tuple, iter, lambda xs: (x for x in xs), type("L", (list,), {})],
        ids=["list", "tuple", "iterator", "generator", "list-subclass"],
    )
    def test_any_of_stops_at_the_first_item_that_holds_as_any_does(self, make):
        for items in ([], [1, 3], [1, 2, 3, 4], [2]):
            asked, asked_too = [], []
            mine = t.any_of(make(items), lambda x: asked.append(x) or x % 2 == 0)
            theirs = any(asked_too.append(x) or x % 2 == 0 for x in make(items))
            assert (mine, asked) == (theirs, asked_too)
        rest = iter([1, 2, 3])
        assert t.any_of(rest, lambda x: x == 2) and list(rest) == [3]

        def fails(x):
            raise KeyError(x)

        with pytest.raises(KeyError):
            t.any_of(make([1]), fails)

    def test_unequal_to_itself_asks_the_value_past_the_identity_shortcut(self):
        class Never:
            def __ne__(self, other):
                return True

        class Fails:
            def __ne__(self, other):
                raise KeyError("ne")

        for value in (float("nan"), np.float32("nan"), decimal.Decimal("nan"), Never()):
            assert t.unequal_to_itself(value) is True
        for value in (0.0, float("inf"), 1, np.float64(2.5), "nan", None):
            assert t.unequal_to_itself(value) is False
        with pytest.raises(KeyError):
            t.unequal_to_itself(Fails())

    def test_is_iterator_tells_what_one_pass_spends(self):
        spent = (iter([1]), (x for x in []), map(str, []), filter(None, []), reversed([1]), iter(range(2)))
        kept = ([1], (1,), range(2), {1: 2}, "ab", {1}, {}.keys())
        assert [t.is_iterator(x) for x in spent] == [True] * len(spent)
        assert [t.is_iterator(x) for x in kept] == [False] * len(kept)

    def test_for_each_item_walks_the_mappings_own_items_as_a_for_loop_does(self):
        class Renamed(dict):
            def items(self):
                return [(k.upper(), v) for k, v in super().items()]

        class Pairs:  # any object with items()
            def __init__(self, entries):
                self.entries = entries

            def items(self):
                return iter(self.entries)

        def both(mapping, fn=None):
            outcomes = []
            for walk in (t.for_each_item, lambda m, f: [f(k, v) for k, v in m.items()]):
                seen = []
                try:
                    walk(mapping, fn or (lambda k, v: seen.append((k, v))))
                    outcomes.append(("ok", seen))
                except Exception as e:
                    outcomes.append((type(e), str(e), seen))
            assert outcomes[0] == outcomes[1]
            return outcomes[0]

        assert both({"a": 1, "b": [2]}) == ("ok", [("a", 1), ("b", [2])])
        assert both(Renamed(a=1)) == ("ok", [("A", 1)])
        assert both(Pairs([("a", 1), ("b", 2, 3)]))[:2] == (ValueError, "too many values to unpack (expected 2)")
        assert both(Pairs([5]))[:2] == (TypeError, "cannot unpack non-iterable int object")
        assert both(object())[0] is AttributeError

        grows = {"a": 1}
        assert both(grows, lambda k, v: grows.setdefault(k + "x", v))[:2] == (
            RuntimeError, "dictionary changed size during iteration")

        def fails(k, v):
            raise KeyError(k)

        assert both({"a": 1}, fails)[0] is KeyError

    def test_for_each_entry_walks_an_exact_dicts_entries_as_a_for_loop_over_items_does(self):
        def both(make, fn=lambda d, k, v: None):
            outcomes = []
            for walk in ("entries", "python"):
                d, seen = make(), []
                try:
                    if walk == "entries":
                        t.for_each_entry(d, lambda k, v: fn(d, k, v), seen)
                    else:
                        for k, v in d.items():
                            fn(d, k, v)
                            seen.append((k, v))
                    outcomes.append(("ok", seen))
                except Exception as e:
                    outcomes.append((type(e), str(e), seen))
            assert outcomes[0] == outcomes[1]
            return outcomes[0]

        assert both(lambda: {"a": 1, "b": [2]}) == ("ok", [("a", 1), ("b", [2])])
        assert both(dict) == ("ok", [])
        # A value replaced ahead is read as it stands when its entry is reached.
        assert both(lambda: {"a": 1, "b": 2}, lambda d, k, v: d.update(b=3) if k == "a" else None) == (
            "ok", [("a", 1), ("b", 3)])
        changed = (RuntimeError, "dictionary changed size during iteration")
        for change in (
            lambda d, k, v: d.setdefault("z", 0),  # added
            lambda d, k, v: d.pop("c", None),  # removed ahead
            lambda d, k, v: d.pop(k),  # the running entry removed
            lambda d, k, v: d.pop("a") if k == "c" else None,  # at the last entry: stops at the end
        ):
            assert both(lambda: {"a": 1, "b": 2, "c": 3}, change)[:2] == changed

        def fails(d, k, v):
            raise KeyError(k)

        assert both(lambda: {"a": 1}, fails)[:2] == (KeyError, "'a'")

    def test_for_each_entry_holds_each_pair_while_the_step_runs_and_takes_only_exact_dicts(self):
        class Key:
            pass

        class Value:
            pass

        # The step drops the dict's references, the only ones; the pair it was given stays alive.
        entries = {Key(): Value()}
        sink = []
        with pytest.raises(RuntimeError, match="changed size"):
            t.for_each_entry(entries, lambda k, v: entries.clear(), sink)
        [(key, value)] = sink
        assert (type(key), type(value)) == (Key, Value)

        class Mapping(dict):
            def items(self):
                return []

        for other in (Mapping(a=1), types.MappingProxyType({"a": 1}), [("a", 1)]):
            with pytest.raises(TypeError, match="exact dict"):
                t.for_each_entry(other, lambda k, v: None, [])

    @pytest.mark.parametrize(
        "value, as_ints, refused",
        [
            (1, True, True),
            (2**70, True, True),
            (type("Count", (int,), {})(3), True, True),
            (True, True, False),  # the host's bool is an int: True is 1
            (False, False, False),
            (0, False, False),
            (-1, False, False),
            (2.0, False, False),
            (np.int64(3), False, False),  # no int to the host
            ("3", False, False),
            (None, False, False),
        ],
    )
    def test_require_positive_int_takes_a_bool_as_its_policy_says(self, value, as_ints, refused):
        message = "`n` must be a positive integer. Pass an integer greater than zero and retry."
        for bools, passes in (("as_ints", as_ints), ("refused", refused)):
            if passes:
                assert t.require_positive_int(value, bools) is value
                continue
            with pytest.raises(RetrievalValueError) as raised:
                t.require_positive_int(value, bools)
            assert str(raised.value) == message and isinstance(raised.value, ValueError)

    def test_require_positive_int_asks_the_hosts_comparison_of_an_int_subclass(self):
        class Odd(int):
            def __le__(self, other):
                return int(self) <= other + 10

        class Broken(int):
            def __le__(self, other):
                raise ArithmeticError("le")

        with pytest.raises(RetrievalValueError):
            t.require_positive_int(Odd(5), "as_ints")
        assert t.require_positive_int(Odd(11), "refused") == 11
        with pytest.raises(ArithmeticError, match="le"):
            t.require_positive_int(Broken(1), "as_ints")

    def test_index_and_small_int(self):
        assert t.index(True) == (1, 1)
        assert t.index(2**70) == (2**70, None)
        assert t.index(-(2**63)) == (-(2**63), -(2**63))
        with pytest.raises(TypeError):
            t.index(1.5)

    def test_find_within_bounds(self):
        text = "ab\u00e9cab\U0001f600ab"
        for sub, start, end in [("ab", 0, 11), ("ab", 1, 11), ("ab", 5, 7), ("\U0001f600", 0, 11), ("zz", 0, 11), ("ab", 9, 99)]:
            assert t.find(text, sub, start, end) == text.find(sub, start, end)
        with pytest.raises(TypeError):
            t.find(text, 5, 0, 1)

    def test_kwargs_of_is_what_double_star_hands_on(self):
        import collections

        def callee(**kwargs):
            return kwargs

        given = {"a": 1}
        assert t.kwargs_of(callee, given) == {"a": 1} and given == {"a": 1}
        assert t.kwargs_of(callee, collections.OrderedDict(b=2)) == {"b": 2}
        assert t.kwargs_of(callee, types.MappingProxyType({"c": 3})) == {"c": 3}

        class Keys:
            def keys(self):
                return ["k"]

            def __getitem__(self, key):
                return key * 2

        assert t.kwargs_of(callee, Keys()) == {"k": "kk"}
        for value, name in ((5, "int"), ("ab", "str"), (["a"], "list"), (None, "NoneType")):
            with pytest.raises(TypeError) as caught:
                t.kwargs_of(callee, value)
            assert str(caught.value) == f"argument after ** must be a mapping, not {name}"
        with pytest.raises(TypeError, match="keywords must be strings"):
            t.kwargs_of(callee, {1: "a"})

        class OwnKeys(dict):
            def keys(self):
                raise KeyError("keys")

        class OwnIter(dict):
            def __iter__(self):
                return iter(["a"])

            def keys(self):
                return ["a"]

        # Dict subclasses go as the interpreter takes them.
        assert t.kwargs_of(callee, OwnKeys(a=1)) == callee(**OwnKeys(a=1))
        assert t.kwargs_of(callee, OwnIter(a=1, b=2)) == callee(**OwnIter(a=1, b=2))

    def test_keyword_names_reach_the_callee_in_their_order_on_every_call(self):
        def callee(*args, **kwargs):
            return args, list(kwargs.items())

        expected = {
            0: ((), [("a", 1), ("b", 2)]),
            1: ((), [("b", 1), ("a", 2)]),
            2: ((), [("a", 1)]),
            3: ((1,), [("a", 2), ("b", 3)]),
        }
        for _ in range(3):
            for which, seen in expected.items():
                assert t.keywords(callee, which) == seen
        assert t.keywords(callee, 4, extra={"c": 2}) == ((), [("a", 1), ("c", 2)])
        with pytest.raises(TypeError, match="multiple values for keyword argument 'a'"):
            t.keywords(callee, 4, extra={"a": 2})

    def test_extra_keywords_are_held_while_the_callee_runs_host_code(self):
        # A key's __hash__ that empties the caller's dict runs while the callee
        # takes the keywords (here a pydantic model's validator):
        # the values it handed on must stay alive and unchanged.
        freed = []

        class Value:
            def __init__(self, name):
                self.name = name

            def __del__(self):
                freed.append(self.name)

        given = {}
        armed = []

        class Key(str):
            def __hash__(self):
                if armed:
                    given.clear()
                return str.__hash__(self)

            __eq__ = str.__eq__

        class Model(pydantic.BaseModel):
            model_config = pydantic.ConfigDict(arbitrary_types_allowed=True)
            a: object
            k: object
            z: object

        given.update({"a": Value("a"), Key("k"): Value("k"), "z": [Value("z")]})
        armed.append(True)
        got = t.kwargs_of(Model, given)
        assert freed == []
        assert (got.a.name, got.k.name, got.z[0].name) == ("a", "k", "z")

    @pytest.mark.parametrize(
        "qualname, module, str_fails, getattr_fails",
        [
            (12345, None, False, False),  # not a str: its str() names it
            ("call", 7, False, False),
            ("call", "builtins", False, False),
            ("call", "pkg", False, False),
            (None, None, True, False),  # no name: the callee's str(), which fails
            (None, None, False, True),  # reading the name fails otherwise than AttributeError
        ],
        ids=["int-qualname", "int-module", "builtins", "module", "str-fails", "getattr-fails"],
    )
    def test_a_repeated_keyword_names_the_callee_as_the_interpreter_does(
        self, qualname, module, str_fails, getattr_fails
    ):
        class Callee:
            def __call__(self, **kwargs):
                return kwargs

            def __str__(self):
                if str_fails:
                    raise KeyError("no str")
                return "callee"

            def __getattr__(self, name):
                if getattr_fails and name == "__qualname__":
                    raise KeyError("no name")
                raise AttributeError(name)

        callee = Callee()
        if qualname is not None:
            callee.__qualname__ = qualname
        callee.__module__ = module

        def outcome(call):
            try:
                return "returned", call()
            except Exception as e:
                return type(e).__name__, str(e)

        expected = outcome(lambda: callee(a=1, **{"a": 2}))
        assert expected[0] in ("TypeError", "KeyError")
        assert outcome(lambda: t.keywords(callee, 5, extra={"a": 2})) == expected

    @pytest.mark.parametrize(
        "extra, expected",
        [
            ({"c": 2}, [("a", 1), ("c", 2)]),
            (types.MappingProxyType({"c": 2}), [("a", 1), ("c", 2)]),
            ("abcdefgh", "argument after ** must be a mapping, not str"),
            (12345, "argument after ** must be a mapping, not int"),
            (None, "argument after ** must be a mapping, not NoneType"),
        ],
    )
    def test_extra_keywords_of_any_value_go_as_double_star_takes_them(self, extra, expected):
        def callee(*args, **kwargs):
            return list(kwargs.items())

        if isinstance(expected, str):
            with pytest.raises(TypeError) as caught:
                t.keywords(callee, 5, extra=extra)
            assert str(caught.value) == expected
        else:
            assert t.keywords(callee, 5, extra=extra) == expected

    def test_isinstance_is_the_hosts(self):
        class Meta(type):
            def __instancecheck__(cls, obj):
                if obj == "boom":
                    raise ValueError("check")
                return obj == "yes"

        class Anything(metaclass=Meta):
            pass

        assert t.isinstance("yes", Anything) and not t.isinstance("no", Anything)
        assert t.isinstance(True, (str, int)) and not t.isinstance(1.5, (str, int))
        with pytest.raises(ValueError):
            t.isinstance("boom", Anything)
        with pytest.raises(TypeError):
            t.isinstance(1, 5)

    @pytest.mark.parametrize("text", ["", "plain", "héllo", "ab\u20ac", "\U0001f600x", "lone \ud800 surrogate"])
    def test_code_points_round_trip_in_every_width(self, text):
        assert t.code_points(text) == (len(text), text)

    def test_code_points_refuse_what_is_not_a_str(self):
        class S(str):
            pass

        assert t.code_points(S("sub")) == (3, "sub")
        with pytest.raises(TypeError):
            t.code_points(b"bytes")

    def test_replace_to_list_and_true_divide_are_the_hosts(self):
        assert t.replace("a-b-a", "a", "[$1]") == "[$1]-b-[$1]"
        assert t.replace("abc", "", "|") == "|a|b|c|"
        assert t.replace(b"xyx", b"x", b"z") == b"zyz"
        with pytest.raises(TypeError, match="must be str, not int"):
            t.replace("abc", 1, "x")
        with pytest.raises(TypeError):
            t.replace(b"abc", "a", "x")
        assert t.to_list({"k": 1, "j": 2}) == ["k", "j"]
        assert t.to_list(iter((1, 2))) == [1, 2]
        with pytest.raises(TypeError):
            t.to_list(5)
        assert t.true_divide(7, 2) == 3.5
        with pytest.raises(ZeroDivisionError):
            t.true_divide(1, 0)

    @pytest.mark.parametrize(
        "text, secret, expected",
        [
            ("key=K1 and K1", "K1", "key=*** and ***"),
            ("no secret here", "K1", "no secret here"),
            ("a  b", "  ", "a  b"),  # a blank secret masks nothing
            ("a  b", "", "a  b"),
            ("None", None, "None"),  # only a str is a secret
        ],
    )
    def test_masked_hides_a_secret_and_nothing_else(self, text, secret, expected):
        assert t.masked(text, secret, "***") == expected

    def test_utf8_copies_text_and_refuses_text_without_utf8(self):
        assert t.utf8("caf\u00e9 \x00 \U0001f600") == "caf\u00e9 \x00 \U0001f600"
        with pytest.raises(UnicodeEncodeError):
            t.utf8("a\ud800b")

    def test_call2_and_raising_a_built_error(self):
        assert t.call2(divmod, 7, 2) == (3, 1)
        with pytest.raises(ZeroDivisionError):
            t.call2(divmod, 1, 0)
        cause = KeyError("k")
        with pytest.raises(RetrievalRuntimeError) as caught:
            t.raise_built(RetrievalRuntimeError, "built", cause)
        assert caught.value.__cause__ is cause and caught.value.__context__ is cause
        assert str(caught.value) == "built"

    @pytest.mark.parametrize(
        "cls, cause, expected",
        [
            (lambda message: 5, KeyError("k"), "exceptions must derive from BaseException"),
            (lambda message: None, KeyError("k"), "exceptions must derive from BaseException"),
            (str, KeyError("k"), "exceptions must derive from BaseException"),
            (ValueError, "not an exception", "exception causes must derive from BaseException"),
            (ValueError, 5, "exception causes must derive from BaseException"),
        ],
    )
    def test_raising_what_is_not_an_exception_is_the_hosts_type_error(self, cls, cause, expected):
        # As `raise X(message) from cause` refuses them; never set as the error.
        with pytest.raises(TypeError) as caught:
            t.raise_built(cls, "built", cause)
        assert str(caught.value) == expected

    def test_is_own_tells_a_replaced_method(self):
        probe = t.Probe()
        assert t.is_own_hook(probe) is True

        class Sub(t.Probe):
            pass

        class Replaced(t.Probe):
            async def _hook(self, value):
                return value

        assert t.is_own_hook(Sub()) is True
        assert t.is_own_hook(Replaced()) is False
        # Our method, but bound to another instance: calling it would act on that one.
        other = t.Probe()
        probe._hook = other._hook
        assert t.is_own_hook(probe) is False
        assert t.is_own_hook(other) is True
        probe._hook = lambda value: value
        assert t.is_own_hook(probe) is False

    def test_hook_is_read_once_and_only_when_used(self):
        class Counting(t.Probe):
            reads = 0

            @property
            def _hook(self):
                type(self).reads += 1
                return t.Probe._hook.__get__(self)

        probe = Counting()
        assert t.hook(probe, use=False) is None and Counting.reads == 0
        own, bound, own_again, bound_again = t.hook(probe)
        assert Counting.reads == 1
        assert own is own_again is True and bound == bound_again and bound.__self__ is probe

    @pytest.mark.parametrize(
        "make, own",
        [
            pytest.param(lambda: hooked(__getattribute__=lambda self, name: object.__getattribute__(self, name)), True,
                         id="__getattribute__ that reads as object does"),
            pytest.param(lambda: hooked(__getattribute__=lambda self, name: (lambda value: value) if name == "_hook"
                                        else object.__getattribute__(self, name)), False,
                         id="__getattribute__ that gives another callable"),
            pytest.param(lambda: hooked(__getattr__=lambda self, name: None), True, id="__getattr__ for what is missing"),
            pytest.param(lambda: hooked(_hook=property(lambda self: (lambda value: value))), False,
                         id="property giving another callable"),
            pytest.param(lambda: hooked(_hook=None), False, id="None in the subclass"),
            pytest.param(lambda: with_attr(t.Probe(), "_hook", None), False, id="None on the instance"),
            pytest.param(lambda: with_attr(t.Probe(), "other", 1), True, id="another attribute on the instance"),
        ],
    )
    def test_is_own_follows_the_attribute_rules(self, make, own):
        assert t.is_own_hook(make()) is own

    def test_is_own_sees_a_class_changed_after_the_first_question(self):
        class Sub(t.Probe):
            pass

        probe = Sub()
        assert t.is_own_hook(probe) is True
        Sub._hook = lambda self, value: value
        assert t.is_own_hook(probe) is False
        del Sub._hook
        assert t.is_own_hook(probe) is True
        probe.__dict__["_hook"] = t.Probe().run
        assert t.is_own_hook(probe) is False
        del probe.__dict__["_hook"]
        assert t.is_own_hook(probe) is True

    @pytest.mark.parametrize(
        "make, own",
        [
            pytest.param(t.Probe, True, id="as defined"),
            pytest.param(lambda: hooked(), True, id="inherited"),
            pytest.param(lambda: hooked(_static_hook=staticmethod(t.Probe._static_hook)), True,
                         id="the same function in another static method"),
            pytest.param(lambda: hooked(_static_hook=staticmethod(lambda value: value)), False,
                         id="another static method"),
            pytest.param(lambda: hooked(_static_hook=lambda self, value: value), False, id="a plain method"),
            pytest.param(lambda: with_attr(t.Probe(), "_static_hook", t.Probe._static_hook), True,
                         id="the same function on the instance"),
            pytest.param(lambda: with_attr(t.Probe(), "_static_hook", lambda value: value), False,
                         id="another callable on the instance"),
        ],
    )
    def test_is_own_tells_a_replaced_static_method(self, make, own):
        assert t.is_own_static_hook(make()) is own

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda: Holder(1), id="in the instance's dict"),
            pytest.param(lambda: holder_of(Holder, value=property(lambda self: "property")), id="property first"),
            pytest.param(lambda: holder_of(Holder, value=lambda self: "method"), id="instance before a method"),
            pytest.param(lambda: holder_of(Holder, __getattribute__=lambda self, name: f"own {name}"),
                         id="own __getattribute__"),
            pytest.param(lambda: holder_of(Holder, __getattr__=lambda self, name: "missing"), id="__getattr__"),
            pytest.param(lambda: without_value(holder_of(Holder, __getattr__=lambda self, name: "missing")),
                         id="__getattr__ for an absent one"),
            pytest.param(lambda: Slotted(), id="no dict: a slot"),
            pytest.param(lambda: types.SimpleNamespace(value=5), id="another kind of object"),
            pytest.param(lambda: FieldExtractionRuleLike(value=7), id="a model's field"),
        ],
    )
    def test_instance_attr_reads_as_getattr_reads(self, make):
        for _ in range(2):  # the first read learns the class, the second relies on it
            obj = make()
            assert t.instance_attr(obj) == obj.value
            assert t.instance_attr_or(obj, "fallback") == getattr(obj, "value", "fallback")

    def test_instance_attr_sees_what_changes_after_a_read(self):
        class Base:
            pass

        class Sub(Base):
            pass

        obj = Sub()
        obj.value = "own"
        assert t.instance_attr(obj) == "own"
        Base.value = property(lambda self: "base property")  # a base changes: the class's version too
        assert t.instance_attr(obj) == "base property"
        del Base.value
        assert t.instance_attr(obj) == "own"
        Sub.__getattribute__ = lambda self, name: "own __getattribute__"
        assert t.instance_attr(obj) == "own __getattribute__"
        del Sub.__getattribute__
        del obj.value
        with pytest.raises(AttributeError):
            t.instance_attr(obj)
        assert t.instance_attr_or(obj, None) is None
        other = Holder("other")  # another class in between
        assert t.instance_attr(other) == "other"
        obj.value = "again"
        assert t.instance_attr(obj) == "again"

    @pytest.mark.parametrize(
        "turn",
        [
            pytest.param(lambda d: setattr(type(d), "__set__", lambda self, obj, value: None),
                         id="its class gains __set__"),
            pytest.param(lambda d: setattr(d, "__class__", DataDescriptor), id="it is given a data descriptor's class"),
        ],
    )
    def test_instance_attr_sees_a_class_attribute_become_a_data_descriptor(self, turn):
        # The class keeps its version: only what it holds under the name changes.
        descriptor_class = type("Descriptor", (), {"__get__": lambda self, obj, owner=None: "descriptor"})
        descriptor = descriptor_class()
        obj = holder_of(Holder, value=descriptor)
        assert t.instance_attr(obj) == obj.value == 1
        turn(descriptor)
        assert t.instance_attr(obj) == obj.value == "descriptor"

    def test_substring_and_buffers(self):
        assert t.substring("héllo wörld", 1, 4) == "éllo"
        assert t.substring("\U0001f600ab", 1, 1) == "a"
        assert t.buffer_size(b"abcd") == 4
        assert t.buffer_size(bytearray(3)) == 3
        with pytest.raises(TypeError):
            t.buffer_size("text")


class Holder:
    def __init__(self, value):
        self.value = value


def holder_of(base, **namespace):
    """An instance of a subclass of `base` with the given class attributes, holding value 1 in its dict."""
    obj = object.__new__(type("Sub", (base,), namespace))
    object.__getattribute__(obj, "__dict__")["value"] = 1
    return obj


def without_value(obj):
    del object.__getattribute__(obj, "__dict__")["value"]
    return obj


class DataDescriptor:
    def __get__(self, obj, owner=None):
        return "descriptor"

    def __set__(self, obj, value):
        pass


class Slotted:
    __slots__ = ("value",)

    def __init__(self):
        self.value = "slot"


class FieldExtractionRuleLike(pydantic.BaseModel):
    value: int


def hooked(**namespace):
    """An instance of a subclass of Probe with the given class attributes."""
    return type("Hooked", (t.Probe,), namespace)()


def with_attr(obj, name, value):
    setattr(obj, name, value)
    return obj


# Look-ups of the toolkit that compare keys of a dict (the instance's, a
# class's): a key of a str subclass runs its own __eq__ there, which may give
# the instance another class, collect the one it had, or change the class. One
# interpreter per case: reading a class that was freed may crash it.
LOOKUP_PRELUDE = r'''
import asyncio, gc
import vexo_testing as t
from vexo_core.schema.component import Component
from vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import (
    BaseRetrievalParameterExtractor,
)

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

def colliding(name, act):
    """A key that hashes as `name`, so a look-up of `name` compares it: the comparison runs act()."""
    class Key(str):
        def __hash__(self):
            return hash(name)
        def __eq__(self, other):
            act()
            return False
    return Key("unrelated")

def swap(obj, to, collect):
    """Gives obj the class `to` (once), collecting the class it had when `collect`."""
    def act():
        if type(obj) is not to:
            obj.__class__ = to
            if collect:
                gc.collect()
    return act

class Overriding(t.Probe):
    async def _hook(self, value):
        return "overridden"

def hook_swapped(collect):
    Doomed = type("Doomed", (t.Probe,), {})
    probe = Doomed()
    probe.__dict__[colliding("_hook", swap(probe, Overriding, collect))] = None
    return probe

def hook_gaining_getattribute():
    Changing = type("Changing", (t.Probe,), {})
    probe = Changing()
    def act():
        Changing.__getattribute__ = lambda self, name: (
            (lambda value: value) if name == "_hook" else object.__getattribute__(self, name))
    probe.__dict__[colliding("_hook", act)] = None
    return probe

async def passthrough(value):
    return value

class Entered:
    async def __aenter__(self):
        return "entered"
    async def __aexit__(self, *exc):
        return False

def manager_swapped():
    """A manager without __aenter__ whose class's base compares the key while __aenter__ is looked for."""
    holder = []
    Base = type("Base", (), {colliding("__aenter__", lambda: swap(holder[0], Entered, True)()): None,
                             "__aexit__": Entered.__aexit__})
    manager = type("Manager", (Base,), {})()
    holder.append(manager)
    return manager

class Extractor(BaseRetrievalParameterExtractor):
    async def _extract_parameters(self, query, **kwargs):
        return {}

def extractor_swapped():
    """An extractor whose class's __mro__, past the base, compares the key while __init__ is looked for."""
    holder = []
    Mixin = type("Mixin", (Component,), {colliding("__init__", lambda: swap(holder[0], Extractor, True)()): None})
    Doomed = type("Doomed", (BaseRetrievalParameterExtractor, Mixin), {"_extract_parameters": Extractor._extract_parameters})
    extractor = Doomed.__new__(Doomed)
    holder.append(extractor)
    return extractor
'''

LOOKUPS = [
    ("hook-class-given-by-the-instance-dict", "expect(False, t.is_own_hook(hook_swapped(collect=False)))", "ok"),
    ("hook-class-given-and-old-one-collected", "expect(False, t.is_own_hook(hook_swapped(collect=True)))", "ok"),
    ("hook-class-gains-getattribute", "expect(False, t.is_own_hook(hook_gaining_getattribute()))", "ok"),
    ("async-with-class-given-and-old-one-collected", "asyncio.run(t.async_with(manager_swapped(), passthrough))",
     "TypeError"),
    ("super-call-class-given-and-old-one-collected", "extractor_swapped().__init__()", "ok"),
]


@pytest.mark.parametrize("case", LOOKUPS, ids=[c[0] for c in LOOKUPS])
def test_lookups_read_what_host_code_run_by_them_leaves(run_py, case):
    assert run_alone(run_py, LOOKUP_PRELUDE, case, "expect(True, t.is_own_hook(t.Probe()))") == []
