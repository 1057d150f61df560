"""The two INT4 group quantizers written out in numpy, step by step, apart from
the engine's code: the tests compare cache files with them byte for byte.

Both take BF16 bits [groups, gs] and return (codes [groups, gs] in -8..7,
scale bits [groups]).
"""

import numpy as np

from models import bf16_bits, bf16_to_f32

MSE_DIVISORS = (7.0, 7.5, 8.0, 8.5, 9.0, 9.5)


def absmax_int4(xb):
    """Scale amax/7 rounded to BF16 (1.0 for a group of zeros and NaNs); codes x / scale rounded half away
    from zero, clamped to -8..7; NaN gives 0."""
    x = bf16_to_f32(xb)
    with np.errstate(invalid="ignore"):
        amax = np.nanmax(np.where(np.isnan(x), np.float32(0), np.abs(x)), axis=1).astype(np.float32)
    bits = bf16_bits(np.where(amax == 0, np.float32(1), (amax / np.float32(7)).astype(np.float32)))
    s = bf16_to_f32(bits)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        inv = np.where(s != 0, (np.float32(1) / s).astype(np.float32), np.float32(0)).astype(np.float32)
        v = (x * inv[:, None]).astype(np.float32)
        v = np.clip(np.where(np.isnan(v), np.float32(0), v), -256, 256)
        a = np.abs(v)
        t = np.trunc(a)
        r = np.copysign(t + ((a - t) >= 0.5), v)
    return np.clip(r, -8, 7).astype(np.int64), bits


def mse_int4(xb):
    """The least-squares search: NaN counts as 0; the end of larger magnitude goes to the -8 side; each
    candidate inv = (+-d) / amax gives codes clamp(rint(x * inv)) and the scale bf16(P / Q) (P = sum x*q,
    Q = sum q*q, in f32 in position order); the first candidate of the least s * (s * Q - 2 * P) (in f64)
    wins. Groups with amax outside [2^-120, 2^100] take the absmax rule."""
    x = bf16_to_f32(xb).astype(np.float32)
    x = np.where(np.isnan(x), np.float32(0), x)
    n, gs = x.shape
    hi = np.maximum(x.max(axis=1), np.float32(0))
    lo = np.minimum(x.min(axis=1), np.float32(0))
    negative = hi > -lo
    amax = np.where(negative, hi, -lo).astype(np.float32)
    searched = (amax >= np.float32(2.0 ** -120)) & (amax <= np.float32(2.0 ** 100))
    safe = np.where(searched, amax, np.float32(1))
    best_err = np.full(n, np.inf)
    best_bits = np.zeros(n, np.uint16)
    best_q = np.zeros((n, gs), np.int64)
    for d in MSE_DIVISORS:
        signed = np.where(negative, np.float32(-d), np.float32(d)).astype(np.float32)
        inv = (signed / safe).astype(np.float32)
        q = np.clip(np.rint((x * inv[:, None]).astype(np.float32)), -8, 7).astype(np.float32)
        p = np.zeros(n, np.float32)
        for i in range(gs):  # position order
            p = (p + (x[:, i] * q[:, i]).astype(np.float32)).astype(np.float32)
        q2 = (q * q).sum(axis=1, dtype=np.float32)
        bits = bf16_bits((p / q2).astype(np.float32))
        s = bf16_to_f32(bits).astype(np.float64)
        err = s * (s * q2.astype(np.float64) - 2.0 * p.astype(np.float64))
        better = err < best_err
        best_err = np.where(better, err, best_err)
        best_bits = np.where(better, bits, best_bits)
        best_q = np.where(better[:, None], q.astype(np.int64), best_q)
    q_abs, bits_abs = absmax_int4(xb)
    best_q = np.where(searched[:, None], best_q, q_abs)
    best_bits = np.where(searched, best_bits, bits_abs)
    return best_q, best_bits.astype(np.uint16)


RULES = {"absmax": absmax_int4, "mse": mse_int4}


def quantize_matrix(bits, gs, rule):
    """BF16 bits [rows, cols] -> (codes [rows, cols], scale bits [rows, cols // gs])."""
    rows, cols = bits.shape
    q, s = RULES[rule](np.ascontiguousarray(bits).reshape(-1, gs))
    return q.reshape(rows, cols), s.reshape(rows, cols // gs)


def cpu_int4_record(rec, hidden, inter, gs):
    """One INT4 expert record of a CPU cache (bytes) -> {proj: (codes [rows, cols], scale bits)} in the
    projections' own row-major shapes (gate and up [inter, hidden], down [hidden, inter])."""
    sizes = [2 * inter * hidden // 2, 2 * inter * (hidden // gs) * 2, hidden * inter // 2, hidden * (inter // gs) * 2]
    parts, off = [], 0
    for size in sizes:
        parts.append(rec[off:off + size])
        off += size
    assert off == len(rec)
    w13 = np.frombuffer(parts[0], np.uint32).reshape(hidden // 8, 2 * inter).T
    s13 = np.frombuffer(parts[1], np.uint16).reshape(hidden // gs, 2 * inter).T
    w2 = np.frombuffer(parts[2], np.uint32).reshape(inter // 8, hidden).T
    s2 = np.frombuffer(parts[3], np.uint16).reshape(inter // gs, hidden).T

    def codes(words):
        return np.stack([((words >> (4 * i)) & 0xF).astype(np.int64) - 8 for i in range(8)], axis=-1).reshape(
            words.shape[0], -1)

    return {"gate_proj": (codes(w13[:inter]), s13[:inter]), "up_proj": (codes(w13[inter:]), s13[inter:]),
            "down_proj": (codes(w2), s2)}
