// One expert over n tokens, whatever the form of its matrices: w13 on the
// tokens' inputs, the biases, the SwiGLU step into w2's activation form, w2,
// the down bias. With n = 1 this is the one-token forward; a batch reads each
// matrix once for all its tokens, and every token gets the bits it would get
// alone.
#pragma once

#include <cstddef>
#include <span>

#include "compute/activation.hpp"
#include "core/aligned_vec.hpp"
#include "weights/store.hpp"

namespace talvek {

// The working memory of one worker's expert forwards: its tokens' gathered
// inputs, w13's outputs and w2's inputs. Grown, never shrunk.
struct ExpertTask {
  ActBuffer input;
  AVec<float> gate_up;  // n x 2 inter: gate, then up; the activation overwrites gate
  ActBuffer act;
};

// out (n x hidden values) = the expert on the n tokens of `x` (in w13's
// activation form). `split` cuts each product over the pool's threads.
void expert_forward(const Expert& e, const QAct& x, ExpertTask& task, std::span<float> out, float swiglu_limit,
                    float swiglu_alpha, bool split);

}  // namespace talvek
