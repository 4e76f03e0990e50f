// runtime: the async runtime every subsystem runs on. It owns the multi-thread
// executor with its blocking pool (spawn, spawn_blocking, block_on), time on
// the injectable clock (sleep, intervals with burst catch-up, timeouts, the
// sleep of plain threads, the manual clock for tests), the async mutex and the
// channels (one-shot, watch, broadcast, bounded and unbounded queues). Tasks
// are C++20 coroutines over Boost.Asio (`Awaitable<T>`). No std::mutex is ever
// held across co_await.
#pragma once

#include "runtime/channels.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"
#include "runtime/sync.h"
#include "runtime/timers.h"
