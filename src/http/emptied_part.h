// The part file of a transfer written from the file's first byte (one stream, the pieces):
// opened emptied, or the failure that ends the transfer when it cannot be created; and the
// ranges that change with a part file emptied or planned anew, on disk before it is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/driver.h"
#include "http/part_file.h"
#include "http/segments.h"

namespace velloran::transfer_step {

// Opens the part file emptied; nothing, with the failure in `failure`, when it cannot be created.
[[nodiscard]] std::shared_ptr<PartFile> open_emptied(const std::string& part, std::optional<HttpOutcome>& failure);

// Before the part file is emptied or planned anew: the live ranges and the record's become
// `ranges` together, the record's on disk before this returns (on the flush threads). Returns the
// attempt's failure when the record's could not be written: `part` must then not be touched.
[[nodiscard]] asio::awaitable<std::optional<HttpOutcome>> restart_ranges(const HttpTransfer& t,
                                                                         std::vector<Segment> ranges,
                                                                         const std::string& part);

}  // namespace velloran::transfer_step
