/*
 * Sends one probe and swaps its outcome into the flag atomically, so an overlapping probe that
 * finds no change stays silent.
 */
#include "backend/online_status.h"

namespace tolvex::backend {

runtime::Awaitable<void> OnlineStatusService::probe() {
  net::Request request;
  request.method = "HEAD";
  request.url = probe_url_;
  auto answer = co_await client_.send(std::move(request));
  const bool outcome = answer.has_value();
  const bool previous = online_->exchange(outcome);
  if (previous != outcome && on_change_) on_change_(outcome);
}

}  // namespace tolvex::backend
