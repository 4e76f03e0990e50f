// platform/sim: a text scale that tests set.
#pragma once

#include <atomic>

#include "platform/text_scale.h"

namespace tolvex::platform::sim {

class SimTextScale final : public TextScale {
 public:
  explicit SimTextScale(double factor = 1.0) : factor_(factor) {}
  double text_scale_factor() override { return factor_.load(); }
  void set(double factor) { factor_.store(factor); }

 private:
  std::atomic<double> factor_;
};

}  // namespace tolvex::platform::sim
