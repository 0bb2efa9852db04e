/*
 * Writes what a download's first answer revealed into its stored record and passes the changed
 * record on. The list's reserved paths and the naming settings are copied out under short read
 * locks, then the record is changed under the write lock. No two of these locks are held at once,
 * and the announcement works on a copy after the last one is released.
 */
#include "http/store_host.h"

#include "categories/categories.h"
#include "http/record_update.h"
#include "safe_path/sanitize.h"
#include "safe_path/unique_path.h"

namespace velloran {

NamingRules intake_naming_rules() {
  NamingRules rules;
  rules.sanitize_file_name = [](std::string_view raw) { return sanitize_file_name(raw); };
  rules.category_of = [](std::string_view name, std::optional<std::string_view> mime) {
    return category_of(name, mime);
  };
  rules.unique_target_path = [](const std::filesystem::path& folder, std::string_view name,
                                const std::function<bool(const std::filesystem::path&)>& reserved) {
    return unique_target_path(folder, name, reserved);
  };
  return rules;
}

StoreRecordHost::StoreRecordHost(std::shared_ptr<Store> s, std::function<void(const Download&)> a)
    : store(std::move(s)), announce(std::move(a)) {}

std::optional<std::string> StoreRecordHost::apply_first_answer(const std::string& download_id,
                                                               const ResponseProbe& probe) {
  std::vector<std::filesystem::path> reserved;
  {
    auto list = store->downloads.read();
    reserved = reserved_target_paths(*list);
  }
  NamingSettings naming;
  {
    auto settings = store->settings.read();
    naming.sort_into_categories = settings->sortIntoCategories;
    naming.download_dir = settings->downloadDir;
  }
  std::optional<Download> changed;
  {
    auto list = store->downloads.write();
    for (auto& record : *list) {
      if (record.id != download_id) continue;
      apply_probe_to_record(record, probe, reserved, naming, intake_naming_rules());
      changed = record;
      break;
    }
    // Set while the write lock is still held, and only when the id was found.
    if (changed) store->dirty = true;
  }
  // An id no longer in the list gives no path, and nothing is announced.
  if (!changed) return std::nullopt;
  // The callback may be empty, and calling an empty std::function would throw.
  if (announce) announce(*changed);
  return part_file_path(*changed).string();
}

}  // namespace velloran
