"""What the toolkit's host-side tests (tests/test_interop_*.py) share."""

import asyncio
import shutil

import pytest


def run(coro):
    return asyncio.run(coro)


async def value_after_yield(x):
    await asyncio.sleep(0)
    return x


async def immediate(x):
    return x


def cxx_compiler() -> str:
    """The C++ compiler that builds the toolkit; the test is skipped without one."""
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    return compiler
