// backend/online_status: whether the computer can reach the internet, kept up
// to date by a small HEAD probe to a "/generate_204" endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "runtime/executor.h"

namespace tolvex::backend {

// The online flag (starts true) and its change handler. `probe` sends one
// HEAD to the probe URL on its own client (5 s limit, no middleware): any
// answer is online, any failure offline; the handler is called when the flag
// changes. The client lives as long as the service, so a probe reuses the
// connection the last one left open (a dead one is replaced by a new
// connection, as curl does for any pooled connection) instead of opening and
// closing one for each of the dozens of probes a minute. Probes may overlap;
// the flag is read without a lock.
//
//   OnlineStatusService online(core::app_config().connectivity_probe_url,
//                              [&](bool v) { (void)events.emit("online-status-changed", json::Value(v)); });
//   co_await online.probe();
//   if (!online.online()) ...
class OnlineStatusService {
 public:
  using ChangeHandler = std::function<void(bool online)>;

  OnlineStatusService(std::string probe_url, ChangeHandler on_change,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : probe_url_(std::move(probe_url)),
        on_change_(std::move(on_change)),
        client_({.total_timeout = timeout}) {}

  [[nodiscard]] runtime::Awaitable<void> probe();
  [[nodiscard]] bool online() const noexcept { return online_->load(); }
  [[nodiscard]] std::shared_ptr<std::atomic<bool>> flag() const noexcept { return online_; }

 private:
  std::string probe_url_;
  ChangeHandler on_change_;
  net::HttpClient client_;
  std::shared_ptr<std::atomic<bool>> online_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tolvex::backend
