// The manager of a worker process for the crash tests: its data folder and download folder, four
// downloads at a time, the real HTTP client.
#pragma once

#include <filesystem>

#include "http/client.h"
#include "http/transfer_engine.h"
#include "manager/operations.h"

namespace velloran::testing {

inline ManagerConfig worker_config(const std::filesystem::path& data, const std::filesystem::path& downloads,
                                   Runtime& runtime, std::uint32_t connections) {
  auto store = load_store(data);
  {
    auto s = store->settings.write();
    s->downloadDir = downloads.string();
    s->sortIntoCategories = false;
    s->maxParallel = 4;
    s->connectionsPerDownload = connections;
  }
  ManagerConfig config;
  config.dataDir = data;
  config.store = store;
  config.client = build_http_client(shared_transfer_engine(), "", "");
  config.runtime = &runtime;
  return config;
}

}  // namespace velloran::testing
