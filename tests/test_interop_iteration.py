"""Iteration from C++: lazy iterators of ours keep a generator's rules, and lists made from C++ ranges
keep their items.
"""

import gc
import weakref

import pytest

import vexo_testing as t


class TestIterators:
    """Lazy iterators of ours keep a generator's rules."""

    def test_lazy_and_exhausted_for_good(self):
        seen = []
        it = t.count(3, seen.append)
        assert seen == [] and iter(it) is it
        assert list(it) == [0, 1, 2] and seen == [0, 1, 2]
        assert list(it) == [] and next(it, "end") == "end"

    def test_an_error_ends_the_iteration(self):
        def hook(i):
            if i == 1:
                raise KeyError("step")

        it = t.count(5, hook)
        assert next(it) == 0
        with pytest.raises(KeyError):
            next(it)
        assert list(it) == []

    def test_a_step_raising_stop_iteration_is_an_error_not_the_end(self):
        # As a generator does: a stray StopIteration must not end it silently.
        def hook(i):
            if i == 1:
                raise StopIteration("stray")

        it = t.count(5, hook)
        assert next(it) == 0
        with pytest.raises(RuntimeError, match="generator raised StopIteration") as caught:
            next(it)
        assert isinstance(caught.value.__cause__, StopIteration)
        assert list(it) == []

    def test_next_from_inside_a_step_is_refused_as_a_generator_refuses_it(self):
        refusals = []

        def hook(i):
            try:
                next(it)
            except ValueError as e:
                refusals.append(str(e))

        it = t.count(2, hook)
        assert list(it) == [0, 1]
        assert refusals == ["generator already executing"] * 2

    def test_close_ends_it_as_a_generator_close_does(self):
        # Before the first step, part-way, at the end and twice: each leaves it
        # exhausted and releases its state; from inside a step it is refused.
        for steps in (0, 1, 3, 5):
            it = t.count(3, None)
            taken = [next(it, "end") for _ in range(steps)]
            assert it.close() is None and it.close() is None
            assert list(it) == [] and taken == [0, 1, 2, "end", "end"][:steps]

        refusals = []

        def hook(i):
            try:
                it.close()
            except ValueError as e:
                refusals.append(str(e))

        it = t.count(2, hook)
        assert list(it) == [0, 1] and refusals == ["generator already executing"] * 2

    def test_close_drops_the_state_at_once(self):
        class Hook:
            def __call__(self, i):
                pass

        hook = Hook()
        ref = weakref.ref(hook)
        it = t.count(3, hook)
        del hook
        next(it)
        assert ref() is not None
        it.close()
        assert ref() is None

    def test_collected_with_a_cycle_through_its_state(self):
        class Holder:
            pass

        holder = Holder()
        holder.it = t.count(2, lambda i, h=holder: None)
        ref = weakref.ref(holder)
        del holder
        gc.collect()
        assert ref() is None

    def test_next_wrapper(self):
        it = iter([1])
        assert t.next_or_nothing(it) == (1,)
        assert t.next_or_nothing(it) == ()
        with pytest.raises(TypeError, match="'list' object is not an iterator"):
            t.next_or_nothing([1])

        def failing():
            yield 1
            raise KeyError("x")

        g = failing()
        t.next_or_nothing(g)
        with pytest.raises(KeyError):
            t.next_or_nothing(g)


class TestLists:
    @pytest.mark.parametrize("items", [[1, "a", None], (x for x in (1, "a", None)), []], ids=["list", "generator", "empty"])
    def test_lists_from_cpp_ranges_keep_the_items_and_their_order(self, items):
        expected = list(items) if isinstance(items, list) else [1, "a", None]
        listed, reversed_, picked = t.lists(items)
        assert listed == picked == expected and reversed_ == expected[::-1]
        assert type(listed) is list and listed is not items
