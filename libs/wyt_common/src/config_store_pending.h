// Stand-in declarations of the configuration records' process-wide copies and
// stores, until the record files land; replaced by config_main.h and config2.h
// (same names and signatures), after which this header goes.
#pragma once

#include "libs/wyt_common/src/config_records.h"
#include "libs/wyt_common/src/lazy.h"

namespace wyt_common::config {
RwLocked<Config>& CONFIG();
void store_config(const Config& config);
RwLocked<Config2>& CONFIG2();
void store_config2(const Config2& config);
}  // namespace wyt_common::config
