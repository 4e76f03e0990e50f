#include "backend/online_status.h"

#include "net/http_client.h"

namespace tolvex::backend {

runtime::Awaitable<void> OnlineStatusService::probe() {
  net::HttpClient client({.total_timeout = timeout_});
  net::Request request;
  request.method = "HEAD";
  request.url = probe_url_;
  auto answer = co_await client.send(std::move(request));
  const bool outcome = answer.has_value();
  const bool previous = online_->exchange(outcome);
  if (previous != outcome && on_change_) on_change_(outcome);
}

}  // namespace tolvex::backend
