// A running application over the in-memory windows (main and toolbar), the
// core's services over stores in a temporary folder and the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/fakes.h"
#include "desktop/placement.h"
#include "runtime/manual_clock.h"
#include "support/eventually.h"
#include "support/fixed_feature_gates.h"
#include "support/scripted_recording_service.h"

namespace tolvex::desktop::testing {

using tolvex::testing::eventually;

inline host::WindowConfig hidden_window(std::string label) {
  auto config = host::testing::page_window(std::move(label));
  config.visible = false;
  return config;
}

struct DesktopFixture : core::testing::CoreFixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(
      std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(9), runtime::Instant{});
  std::shared_ptr<tolvex::testing::ScriptedRecordingService> recording =
      std::make_shared<tolvex::testing::ScriptedRecordingService>();

  DesktopFixture() { runtime::set_clock(clock); }
  ~DesktopFixture() override {
    clock->advance(std::chrono::seconds(0));
    set_text_scale_source({});
    runtime::set_clock(nullptr);
  }

  // Starts the main thread and adds the hidden `toolbar` beside `main`.
  void start() {
    harness.start();
    ASSERT_TRUE(app.windows().create(hidden_window("toolbar")).has_value());
  }

  host::InMemoryWindow& sim(std::string_view label) { return harness.sim(label); }
  // Replaces the monitors on the main thread, where the windows read them.
  void set_monitors(std::vector<host::Monitor> monitors) {
    std::promise<void> done;
    ASSERT_TRUE(app.run_on_main_thread([&] {
      harness.backend().set_monitors(std::move(monitors));
      done.set_value();
    }));
    done.get_future().wait();
  }
  void settle() { clock->advance(std::chrono::seconds(0)); }
  // Moves the clock in steps of `step`, letting each step's work settle.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    for (auto done = std::chrono::milliseconds(0); done < total; done += step) clock->advance(step);
  }
};

}  // namespace tolvex::desktop::testing
