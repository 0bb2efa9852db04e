// The video engine branch of the transfer: a media download handed to the engine, its progress
// carried into the record, and the file the engine chose adopted by the record.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "manager/operations.h"
#include "media/media.h"

namespace velloran {

// Applies one event of the engine run to the record (progress, "merging") or the job (pid).
void apply_engine_progress(Manager& manager, std::string_view id, const media::EngineEvent& event);

[[nodiscard]] asio::awaitable<TransferOutcome> run_media_transfer(Download record, std::shared_ptr<Manager> manager,
                                                                  std::shared_ptr<CancelSignal> cancel);

}  // namespace velloran
