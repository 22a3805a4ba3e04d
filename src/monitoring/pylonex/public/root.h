// The registry's roots: named top-level metric sets that carry an identity for the outside world
// (a name, a spatial container and element, and a list of typed labels). The root module is
// created once, at the first request of the default or the metamonitoring root, with the default
// root (empty name; metrics declared with a plain name register there), the metamonitoring root
// of the registry's own users, and PYLONEX_NUM_PRESET_ROOTS preset roots (at most
// kMaxPresetRoots), together with three metrics counting roots. Every root of this process is a
// process-permanent root: created once, never destroyed.
//
// Thread safety: the module's creation runs once (other callers wait for it); a root computes its
// spatial location and its labels once, at the first request, under its own mutexes.
#ifndef MONITORING_PYLONEX_PUBLIC_ROOT_H_
#define MONITORING_PYLONEX_PUBLIC_ROOT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "core/flags/flag.h"
#include "core/synchronization/mutex.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "monitoring/pylonex/public/root_label.h"

// Turns the registry's warnings about broken declarations into the end of the process.
CORE_DECLARE_FLAG(bool, pylonex_strict_sanity_checks);
// The base64-encoded preset-roots configuration.
CORE_DECLARE_FLAG(std::string, pylonex_preset_roots_base64);
// Operator labels of the default root, and their older name.
VORNEL_DECLARE_string(pylonex_default_root_labels);
VORNEL_DECLARE_string(custom_belltor_fields);
VORNEL_DECLARE_bool(pylonex_internal_protocol);

namespace monitoring {
namespace pylonex {

class CallbackTrigger;

// The environment variable that holds the number of preset roots.
inline constexpr char kNumPresetRootsEnvName[] = "PYLONEX_NUM_PRESET_ROOTS";
// The places of the preset-root table; a larger count ends the process at start.
inline constexpr int kMaxPresetRoots = 6;
inline constexpr char kMetamonitoringRootName[] = "__PYLONEX_METAMONITORING__";

// What a root shows of itself.
class RootIdentity {
 public:
  explicit RootIdentity(std::string_view name) : name_(name) {}
  RootIdentity(const RootIdentity&) = delete;
  RootIdentity& operator=(const RootIdentity&) = delete;
  virtual ~RootIdentity() = default;

  const std::string& name() const { return name_; }
  virtual const std::string& spatial_container() = 0;
  virtual const std::string& spatial_element() = 0;
  virtual const PylonexRootLabels& GetPylonexRootLabels() = 0;
  virtual void CheckMSM() {}

 private:
  const std::string name_;
};

class Root : public RootIdentity, public MetricSet {
 public:
  // Counts the root as created.
  Root(std::string_view name, bool permanent);
  // Counts the root as destroyed.
  ~Root() override;

  // The root of metrics declared with a plain name; creates the root module at the first call.
  static Root* GetDefault();
  // The value of PYLONEX_NUM_PRESET_ROOTS, read at every call: 0 when unset. A value that is not
  // a decimal 32-bit integer, is negative or exceeds kMaxPresetRoots ends the process quietly.
  static int GetNumPresetRoots();

  virtual const std::vector<std::string>& servers() = 0;
  virtual const std::string& discovery_prefix() = 0;

  MetricSet* metric_set() { return this; }
  bool permanent() const { return permanent_; }

 private:
  const bool permanent_;
  // The export side's registrations, never filled in this process; each list has its own mutex.
  std::vector<const void*> rpc_monitor_registrations_;
  core::Mutex rpc_monitor_mu_;
  std::vector<std::function<void()>> registered_callbacks_;
  core::Mutex registered_callbacks_mu_;
};

namespace internal {

// The one kind of root of this process: its spatial location and labels are computed at the
// first request and kept; destroying one is fatal.
class ProcessPermanentRoot : public Root {
 public:
  ProcessPermanentRoot(std::string_view name, std::function<PylonexRootLabels()> label_generator);
  ~ProcessPermanentRoot() override;

  const std::string& spatial_container() override;
  const std::string& spatial_element() override;
  const PylonexRootLabels& GetPylonexRootLabels() override;
  const std::vector<std::string>& servers() override;
  const std::string& discovery_prefix() override;

 private:
  void ComputeSpatial();

  core::Mutex spatial_mu_;
  std::string spatial_container_;  // guarded by spatial_mu_
  std::string spatial_element_;    // guarded by spatial_mu_
  bool spatial_computed_ = false;  // guarded by spatial_mu_
  core::Mutex labels_mu_;
  PylonexRootLabels labels_;       // guarded by labels_mu_
  bool labels_computed_ = false;   // guarded by labels_mu_
  const std::function<PylonexRootLabels()> label_generator_;
};

// Creates the root module; runs once, through GetDefault and GetMetamonitoringRoot.
void InitializeRootModule();
// The root of the registry's own metrics.
Root* GetMetamonitoringRoot();
// The preset root of `index`, or null when there is none.
Root* GetPresetRoot(int index);
// The trigger whose callback sets the three entity-count metrics of the metamonitoring root.
CallbackTrigger* EntityCountTrigger();
// The names under which roots are registered, in no order.
std::vector<std::string> RegisteredRootNames();
// The value of --pylonex_strict_sanity_checks.
inline bool StrictSanityChecks() { return core::GetFlag(FLAGS_pylonex_strict_sanity_checks); }

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_ROOT_H_
