"""How far each form a model can be loaded in lies from its BF16 experts.

    r = talvek.fidelity.report(model_dir, layers=[0, 10])
    print(r.table())

For a few MoE layers (by default the first, the middle and the last), every form is measured
in memory, with nothing written to the model directory:

- INT4 at the group size a load would use, with either quantizer ("absmax", the default of
  `TalvekEngine.load`, and "mse", its least-squares search), and INT8;
- with `gguf_path`, the GGUF file's own blocks (the native form, `gguf_native=True`) and the
  CPU cache a load derives from them (by either quantizer when a half of it is INT4).

Per form: the relative RMS error of the dequantized expert weights against the BF16 weights
(over every routed expert of the layers), and the relative error of the layer output, computed
by the engine's own layer forward, against an f64 reference of the BF16 experts: over `tokens`
random hidden states per layer (normal, rounded to BF16), each with the model's top-k of
distinct random experts and random weights summing to 1; the output is the weighted sum of
those routed experts (the shared expert is left out). The output error is pooled over all
tokens (|y - y_ref| over |y_ref| of the stacked outputs), and its 99th percentile is that of
the per-token relative errors. Bits per weight count the BF16 group scales (and the GGML block
headers).

The reference needs BF16 expert weights: pre-quantized INT4 and MXFP4 checkpoints are refused.
"""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Sequence

from talvek._talvek import _fidelity

__all__ = ["FormFidelity", "FidelityReport", "report"]


@dataclasses.dataclass(frozen=True)
class FormFidelity:
    """One form's errors (fractions, not percent)."""

    name: str
    bits_per_weight: float
    weight_rel_rms: float  # sqrt(sum (w - dequantized)^2 / sum w^2)
    output_rel_err: float  # sqrt(sum over tokens |y - y_ref|^2 / sum |y_ref|^2)
    output_rel_err_p99: float  # 99th percentile of |y - y_ref| / |y_ref| per token


@dataclasses.dataclass(frozen=True)
class FidelityReport:
    model_dir: str
    gguf_path: str | None
    group_size: int
    top_k: int
    layers: list[int]
    tokens: int  # per layer
    forms: list[FormFidelity]

    def form(self, name: str) -> FormFidelity:
        for f in self.forms:
            if f.name == name:
                return f
        raise KeyError(name)

    def table(self) -> str:
        """A Markdown table, one row per form, under a line naming what was measured."""
        what = (f"{os.path.basename(os.path.normpath(self.model_dir))}: MoE layers "
                f"{', '.join(map(str, self.layers))}, {self.tokens} random tokens per layer, top-{self.top_k}, "
                f"group size {self.group_size}")
        lines = [what, "",
                 "| form | bits per weight | weight rel. RMS error | layer output rel. error | output error p99 |",
                 "|---|---|---|---|---|"]
        for f in self.forms:
            lines.append(f"| {f.name} | {f.bits_per_weight:.3f} | {100 * f.weight_rel_rms:.2f} % | "
                         f"{100 * f.output_rel_err:.2f} % | {100 * f.output_rel_err_p99:.2f} % |")
        return "\n".join(lines) + "\n"


def _percentile(values: Sequence[float], q: float) -> float:
    """The q-th percentile with linear interpolation between the closest ranks (numpy's default)."""
    s = sorted(values)
    pos = (len(s) - 1) * q / 100.0
    lo = math.floor(pos)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (pos - lo)


def report(model_dir: str | os.PathLike[str], layers: Sequence[int] | None = None, *, tokens: int = 256,
           seed: int = 0, group_size: int = 128, gguf_path: str | os.PathLike[str] | None = None) -> FidelityReport:
    """Measures every form of the model's experts on `layers` (MoE layer indices, 0-based as
    `moe_layer_idx`; default the first, middle and last). `group_size` is the one asked of a
    load (reduced the same way for dimensions it does not divide). Raises ValueError for a
    layer out of range or a negative count, and RuntimeError for a model it cannot measure."""
    d = os.fspath(model_dir)
    g = None if gguf_path is None else os.fspath(gguf_path)
    picked = None if layers is None else [int(x) for x in layers]
    for name, value in [("layer", x) for x in picked or []] + [("tokens", tokens), ("seed", seed),
                                                                ("group_size", group_size)]:
        if int(value) < 0:
            raise ValueError(f"{name} must not be negative: {value}")
    raw = _fidelity(d, picked, tokens, seed, group_size, g)
    forms = []
    for f in raw["forms"]:
        err2, ref2 = f["token_err2"], f["token_ref2"]
        per_token = [math.sqrt(e / r) if r > 0 else 0.0 for e, r in zip(err2, ref2)]
        forms.append(FormFidelity(
            name=f["name"], bits_per_weight=f["bits_per_weight"],
            weight_rel_rms=math.sqrt(f["weight_err2"] / f["weight_ref2"]) if f["weight_ref2"] > 0 else 0.0,
            output_rel_err=math.sqrt(sum(err2) / sum(ref2)) if sum(ref2) > 0 else 0.0,
            output_rel_err_p99=_percentile(per_token, 99.0)))
    return FidelityReport(model_dir=d, gguf_path=g, group_size=raw["group_size"], top_k=raw["top_k"],
                          layers=list(raw["layers"]), tokens=tokens, forms=forms)
