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
  // A task that ends with an exception has panicked: logged as every panic is, with the
  // task's name where a panic report has the place it happened.
  log::get("velloran_lib")->error("PANIC: task '{}' panicked: {}", name, what);
}

}  // namespace velloran
