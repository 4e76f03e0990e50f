// platform/text_scale: the user's text-size setting as a factor (1.0 is the
// normal size), which windows sized for their text grow by.
#pragma once

namespace tolvex::platform {

class TextScale {
 public:
  virtual ~TextScale() = default;
  // The factor, at least 1.0; 1.0 when the setting cannot be read. Any thread.
  [[nodiscard]] virtual double text_scale_factor() = 0;
};

}  // namespace tolvex::platform
