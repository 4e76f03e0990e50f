/*
 * Reads a response body from the exchange shared with the transfer, whose state is guarded by its
 * mutex. next_chunk takes what is buffered, or parks until there is something to report, and
 * read_all repeats it to the end. Dropping or replacing a body goes through abandon, which stops a
 * transfer still running. The exchange's callbacks are called with the mutex released.
 */
#include "net/response.h"

#include <utility>

#include "net/exchange.h"
#include "net/status.h"

namespace tolvex::net {

ResponseBody::ResponseBody(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    // The transfer held so far must be stopped before its pointer is overwritten.
    abandon();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

ResponseBody::~ResponseBody() { abandon(); }

void ResponseBody::abandon() {
  if (!exchange_) return;
  bool running = false;
  {
    std::lock_guard lock(exchange_->mutex);
    running = !exchange_->finished;
  }
  if (running && exchange_->abandon) exchange_->abandon();
  exchange_.reset();
}

runtime::Awaitable<Result<std::optional<std::string>>> ResponseBody::next_chunk() {
  // The local copy keeps the exchange alive while the coroutine is suspended, even if the body
  // lets go of it.
  auto exchange = exchange_;
  if (!exchange) co_return std::optional<std::string>();
  for (;;) {
    bool resume = false;
    std::optional<Result<std::optional<std::string>>> outcome;
    {
      std::lock_guard lock(exchange->mutex);
      // Buffered bytes come before an error or the end, so data that arrived ahead of a failure is
      // still delivered.
      if (!exchange->chunks.empty()) {
        // Hands over everything buffered at once: fewer wake-ups per byte.
        std::string bytes = std::move(exchange->chunks.front());
        exchange->chunks.pop_front();
        while (!exchange->chunks.empty()) {
          bytes += exchange->chunks.front();
          exchange->chunks.pop_front();
        }
        exchange->buffered_bytes = 0;
        if (exchange->download_paused) {
          exchange->download_paused = false;
          resume = true;
        }
        outcome.emplace(std::optional<std::string>(std::move(bytes)));
      } else if (exchange->error) {
        outcome.emplace(fail(*exchange->error));
      } else if (exchange->finished) {
        outcome.emplace(std::optional<std::string>());
      }
    }
    if (resume && exchange->resume) exchange->resume();
    if (outcome) co_return std::move(*outcome);
    auto enlist = [exchange](runtime::detail::WaiterPtr w) {
      std::lock_guard lock(exchange->mutex);
      // Looks again under the lock, because data or the end may have come since the check above;
      // parking then could miss the wake-up.
      if (!exchange->chunks.empty() || exchange->finished) {
        w->complete();
      } else {
        exchange->waiters.push(std::move(w));
      }
    };
    co_await runtime::detail::park(enlist);
  }
}

runtime::Awaitable<Result<std::string>> ResponseBody::read_all() {
  std::string all;
  for (;;) {
    auto chunk = co_await next_chunk();
    // An error discards the bytes gathered so far.
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) co_return all;
    all += **chunk;
  }
}

std::string Response::status_text() const { return net::status_text(status); }

}  // namespace tolvex::net
