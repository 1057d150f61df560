import os
import sys

# The engine reads its log filter at import; tests read log lines (a load's steps are debug) from stderr.
os.environ.setdefault("TALVEK_LOG", "debug")
sys.path.insert(0, os.path.dirname(__file__))

import pytest  # noqa: E402

import models  # noqa: E402


@pytest.fixture(scope="session")
def qwen_dir(tmp_path_factory):
    """A tiny Qwen3-MoE model written by transformers (softmax router, no shared expert)."""
    return models.qwen_model(tmp_path_factory.mktemp("qwen"))


@pytest.fixture(scope="session")
def deepseek_dir(tmp_path_factory):
    """A tiny DeepSeek-V3 model: one dense layer, shared expert, sigmoid router with correction bias."""
    return models.deepseek_model(tmp_path_factory.mktemp("deepseek"))


@pytest.fixture
def random_dir(tmp_path):
    """Factory for random BF16 MoE model directories written with the safetensors package."""

    def make(**kw):
        return models.random_moe(tmp_path / f"m{len(list(tmp_path.iterdir()))}", **kw)

    return make


@pytest.fixture(scope="session")
def hf_qwen(qwen_dir):
    return models.load_hf(qwen_dir)


@pytest.fixture(scope="session")
def hf_deepseek(deepseek_dir):
    return models.load_hf(deepseek_dir)
