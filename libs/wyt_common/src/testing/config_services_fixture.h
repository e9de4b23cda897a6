// Fixture of the configuration-service tests: the store fixture (fresh HOME,
// fixed machine identifier) and a way to tell whether a record's file was
// written since a mark. Every store renames a new file over the old one, so a
// store shows as a changed inode or modification time.
#pragma once

#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::config::testing {

class ConfigServicesTest : public StoreTest {
 protected:
  using Mark = FileId;
  Mark mark1() const { return file_id(config_path("")); }
  Mark mark2() const { return file_id(config_path("2")); }
  bool stored1_since(const Mark& m) const { return !(file_id(config_path("")) == m); }
  bool stored2_since(const Mark& m) const { return !(file_id(config_path("2")) == m); }
};

}  // namespace wyt_common::config::testing
