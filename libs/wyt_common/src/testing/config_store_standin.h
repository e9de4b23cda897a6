// Counters of the in-memory stand-in for the record stores (tests only).
#pragma once

#include <atomic>

namespace wyt_common::config::testing {
std::atomic<int>& config_stores();
std::atomic<int>& config2_stores();
}  // namespace wyt_common::config::testing
