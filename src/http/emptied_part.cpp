#include "http/emptied_part.h"

#include "http/transfer_outcome.h"

namespace velloran::transfer_step {

std::shared_ptr<PartFile> open_emptied(const std::string& part, std::optional<HttpOutcome>& failure) {
  std::string error;
  int code = 0;
  auto file = PartFile::open(part, true, error, &code);
  if (!file) failure = cannot_create(error, code, part);
  return file;
}

}  // namespace velloran::transfer_step
