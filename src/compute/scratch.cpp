/*
 * Allocates one zero-filled ExpertScratch sized from the two widths and the group size.
 */
#include "compute/scratch.hpp"

#include "core/errors.hpp"

namespace talvek {

ExpertScratch ExpertScratch::create(uint64_t hidden, uint64_t inter, uint64_t gs) {
  // Both scale-array lengths divide by gs, so zero is refused.
  TALVEK_CHECK_NONZERO(gs);
  ExpertScratch s;
  s.input_q = zeros<int16_t>(hidden);
  s.input_scales = zeros<float>(hidden / gs);
  s.gate_up_out = zeros<float>(2 * inter);
  s.act_q = zeros<int16_t>(inter);
  s.act_scales = zeros<float>(inter / gs);
  s.output = zeros<float>(hidden);
  s.group_size = gs;
  return s;
}

}  // namespace talvek
