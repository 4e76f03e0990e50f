/*
 * Puts the deep-link facility and the second-instance callback behind the platform's
 * single-instance lock. start() gives the instance a function bound to this object, later starts
 * arrive through it, and release(), which the destructor also runs, gives the lock back.
 */
#include "host/single_instance_plugin.h"

#include "host/app_host.h"
#include "host/deep_link.h"
#include "host/plugins.h"

namespace tolvex::host {

SingleInstancePlugin::SingleInstancePlugin(std::shared_ptr<platform::SingleInstance> instance,
                                           std::shared_ptr<DeepLink> deep_link,
                                           SecondInstanceCallback on_second_instance)
    : instance_(std::move(instance)),
      deep_link_(std::move(deep_link)),
      on_second_instance_(std::move(on_second_instance)) {}

SingleInstancePlugin::~SingleInstancePlugin() { release(); }

Result<platform::AcquireOutcome> SingleInstancePlugin::start(const platform::StartRequest& self) {
  // The function captures a bare `this`, so it does not keep this object alive.
  return instance_->acquire(self, [this](platform::StartRequest request) { on_start_request(std::move(request)); });
}

void SingleInstancePlugin::on_start_request(platform::StartRequest request) {
  if (deep_link_) deep_link_->handle_arguments(request.args);
  if (on_second_instance_) on_second_instance_(request.args, request.cwd);
}

void SingleInstancePlugin::release() {
  // Without the lock the hook is skipped, yet the instance is still released, so release()
  // followed by destruction reaches the instance twice.
  if (before_release_ && instance_->holds_lock()) before_release_();
  instance_->release();
}

void SingleInstancePlugin::set_before_release(std::function<void()> hook) { before_release_ = std::move(hook); }

bool SingleInstancePlugin::holds_lock() const { return instance_->holds_lock(); }

Plugin single_instance_plugin(std::shared_ptr<SingleInstancePlugin> single) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [single](AppHost& app) -> Result<void> {
    app.manage(single);
    return {};
  };
  return plugin;
}

}  // namespace tolvex::host
