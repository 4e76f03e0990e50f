/*
 * Connects the records to this process through two plain functions, one returning a stored profile
 * folder and one reading the runtime clock.
 */
#include "platform/record_sources.h"

#include <chrono>

#include "records/settings.h"
#include "records/date_time.h"
#include "runtime/clock.h"

namespace tolvex::platform {
namespace {

// The providers are plain function pointers; the folder lives here.
std::filesystem::path& profile_storage() {
  static std::filesystem::path folder;
  return folder;
}

std::filesystem::path profile_folder() { return profile_storage(); }

std::chrono::system_clock::time_point utc_now() { return runtime::clock().utc_now(); }

}  // namespace

void install_record_sources(const std::filesystem::path& profile) {
  // Stored before the provider is registered, so a call through it finds the folder set.
  profile_storage() = profile;
  records::set_profile_folder_provider(&profile_folder);
  records::set_utc_now_source(&utc_now);
}

}  // namespace tolvex::platform
