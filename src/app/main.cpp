// Program entry. The desktop shell is built up around this as its modules land; for now it
// finds the data folder and loads the download list and the settings.
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "log/log.h"
#include "platform/data_dir.h"
#include "store/store.h"

int main() {
  using namespace velloran;
  log::add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  const auto logger = log::get("velloran_lib::app");
  logger->info("Velloran 1.0.1 starting");

  std::string error;
  const auto data_dir = platform::ensure_data_dir(error);
  if (!data_dir) {
    logger->error("{}", error);
    return EXIT_FAILURE;
  }
  const auto store = load_store(*data_dir);
  logger->info("data folder {}: {} downloads", data_dir->string(), store->downloads.read()->size());
  return EXIT_SUCCESS;
}
