// The record side of a transfer over the real download list: the first answer is written into
// the record under the list's write lock, and the record is announced to the windows.
#pragma once

#include <functional>
#include <memory>

#include "http/driver.h"
#include "http/record_update.h"
#include "store/store.h"

namespace velloran {

class StoreRecordHost final : public TransferRecordHost {
 public:
  // `announce` sends "download:upsert" with the record; it runs after the lock is released.
  StoreRecordHost(std::shared_ptr<Store> store, std::function<void(const Download&)> announce);

  std::optional<std::string> apply_first_answer(const std::string& download_id, const ResponseProbe& probe) override;

 private:
  std::shared_ptr<Store> store;
  std::function<void(const Download&)> announce;
};

// The intake rules for names, categories and unique targets.
[[nodiscard]] NamingRules intake_naming_rules();

}  // namespace velloran
