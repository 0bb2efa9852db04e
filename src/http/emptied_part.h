// The part file of a transfer written from the file's first byte (one stream, the pieces):
// opened emptied, or the failure that ends the transfer when it cannot be created.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/driver.h"
#include "http/part_file.h"

namespace velloran::transfer_step {

// Opens the part file emptied; nothing, with the failure in `failure`, when it cannot be created.
[[nodiscard]] std::shared_ptr<PartFile> open_emptied(const std::string& part, std::optional<HttpOutcome>& failure);

}  // namespace velloran::transfer_step
