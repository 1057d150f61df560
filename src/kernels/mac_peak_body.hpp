// The multiply-add peak loop, one body for every level: kAcc independent
// accumulators, each taking one multiply-add instruction per round, so that
// nothing but the units' throughput limits it. Included only by the files of
// each level (built with its flags); V gives the register type and the step.
#pragma once

#include <cstdint>

namespace talvek {
namespace {

template <class V>
uint64_t mac_peak_body(uint64_t iterations, uint64_t& macs) {
  typename V::Reg acc[V::kAcc];
  for (int i = 0; i < V::kAcc; ++i) acc[i] = V::set1(i);
  typename V::Reg a = V::set1(0x00030001), b = V::set1(0x00020005);
  for (uint64_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < V::kAcc; ++i) acc[i] = V::step(acc[i], a, b);
    __asm__ volatile("" : "+v"(a), "+v"(b));  // keeps the loop from being folded away
  }
  uint64_t sink = 0;
  for (int i = 0; i < V::kAcc; ++i) sink += static_cast<uint64_t>(V::first(acc[i]));
  macs = iterations * V::kAcc * V::kLanes * 2;  // two 16-bit products per 32-bit lane
  return sink;
}

}  // namespace
}  // namespace talvek
