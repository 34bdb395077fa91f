"""Runs test_batch.py, or exits 77 (skipped) with the reason when Dask's
distributed is missing for this interpreter."""
import os
import sys


def main():
    try:
        import distributed  # noqa: F401
    except ImportError as e:
        print("skipped: korvix batch needs Dask's distributed for %s (Debian: "
              "python3-distributed): %s" % (sys.executable, e))
        return 77
    import pytest

    here = os.path.dirname(os.path.abspath(__file__))
    return pytest.main(["-q", "-p", "no:cacheprovider", os.path.join(here, "test_batch.py")])


# Worker processes start by importing this file again (multiprocessing's
# spawn): only the process that was run runs the tests.
if __name__ == "__main__":
    sys.exit(main())
