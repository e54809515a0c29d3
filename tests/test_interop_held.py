"""C++ values kept by host objects copy and pickle as their recipe makes them again."""

import copy
import gc
import pickle
import weakref

import pytest

import vexo_testing as t


class TestHeld:
    """C++ values kept by host objects copy and pickle as their recipe makes them again."""

    def test_a_holder_gives_its_value_only_as_its_own_kind(self):
        holder = t.hold(7)
        assert t.held_value(holder) == 7
        assert t.held_value(t.hold_text("seven")) is None  # a holder of another C++ type
        assert t.held_value(object()) is None and t.held_value(None) is None
        with pytest.raises(TypeError, match="cannot create"):
            type(holder)()

    @pytest.mark.parametrize(
        "make_again",
        [copy.copy, copy.deepcopy] + [lambda h, p=p: pickle.loads(pickle.dumps(h, protocol=p)) for p in (2, 5)],
        ids=["copy", "deepcopy", "pickle-2", "pickle-5"],
    )
    def test_copies_are_made_by_the_recipe(self, make_again):
        holder = t.hold(7)
        again = make_again(holder)
        assert again is not holder and t.held_value(again) == 7

    def test_the_recipe_is_called_as_given(self):
        made = []

        def rebuild(*args):
            made.append(args)
            return t.hold(len(made))

        assert t.held_value(copy.deepcopy(t.hold(1, rebuild, ("a", [1])))) == 1 and made == [("a", [1])]
        with pytest.raises(TypeError, match="must be a tuple"):
            t.hold(1, rebuild, ["a"])

    def test_the_value_goes_with_the_holder_and_the_collector_sees_the_recipe(self):
        class Owner:
            pass

        before = t.destroyed()
        owner = Owner()
        owner.held = t.hold(3, lambda o: o, (owner,))  # a cycle through the recipe
        ref = weakref.ref(owner)
        del owner
        gc.collect()
        assert ref() is None and t.destroyed() == before + 1
        t.hold(4)
        assert t.destroyed() == before + 2
