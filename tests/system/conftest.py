"""Shared helpers of the black-box tests: where the built programs are, and a
private QRD_ROOT per test."""
import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QRD_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("QRD_BINARY_DIR", SOURCE_DIR / "build"))
BIN = BINARY_DIR / "bin"


@pytest.fixture
def card_root(tmp_path):
    """An empty card file system for one test."""
    root = tmp_path / "root"
    root.mkdir()
    return root


@pytest.fixture(scope="session")
def media():
    """The directory of the ffmpeg-made media fixtures."""
    out = subprocess.run([str(SOURCE_DIR / "tests/media/make-fixtures.sh"), str(BINARY_DIR / "media")],
                         check=True, capture_output=True, text=True).stdout.strip()
    return pathlib.Path(out)
