#include "runtime/detached.h"

#include <stdexcept>

#include "log/log.h"

namespace velloran {

void log_detached_failure(const std::string& name, std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::get("velloran_lib::runtime")->error("task {} failed: {}", name, what);
}

}  // namespace velloran
