// core/analytics_opt_in: the user's analytics opt-in, as the web UI reads
// and sets it.
#pragma once

namespace tolvex::core {

// Registered in the host registry under this interface by the analytics
// service.
//
// Threading: any thread.
class AnalyticsOptIn {
 public:
  virtual ~AnalyticsOptIn() = default;
  [[nodiscard]] virtual bool is_enabled() = 0;
  // Switches sending on or off; a failure to store the choice is the
  // service's to log.
  virtual void set_enabled(bool enabled) = 0;
};

}  // namespace tolvex::core
