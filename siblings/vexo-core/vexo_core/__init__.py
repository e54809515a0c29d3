"""Core library of the vexo family: records, component base, errors, logging and small utilities.

The package root imports nothing on purpose, so that loading one module (for
example ``vexo_core.exceptions``) does not pull in the rest of the library.
"""

__version__ = "0.1.0"
