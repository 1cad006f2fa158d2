import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from kiv_window import KivWindow  # noqa: E402

BUILD = Path(os.environ.get("KIV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))


@pytest.fixture(scope="module")
def kiv():
    """One Kiv window for the module's tests, its page loaded."""
    with KivWindow(BUILD) as window:
        window.wait_for_page()
        yield window


@pytest.fixture
def fresh_kiv(tmp_path):
    """A window of its own, for tests that close or restart it."""
    with KivWindow(BUILD, home=tmp_path) as window:
        window.wait_for_page()
        yield window
