import numpy as np
import pytest


@pytest.fixture
def aligned_bytes():
    """A 1-D uint8 array of 128 bytes whose first element sits on a 64-byte boundary."""
    raw = np.zeros(256, dtype=np.uint8)
    start = (-raw.ctypes.data) % 64
    return raw[start:start + 128]
