/*
 * Creates and hands out the process-permanent roots: one default, one for metamonitoring and as
 * many preset ones as the environment asks for. The first request for one of them runs
 * InitializeRootModule through a once flag, and later requests skip it after an atomic load. That
 * function builds the roots, lists them by name, then declares metrics that count Root objects.
 * Root's constructor and destructor keep those counts, and destroying a process-permanent root is
 * fatal.
 */
#include "monitoring/pylonex/public/root.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/container/flat_hash_map.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/simple_atoi.h"
#include "monitoring/pylonex/internal/root_labels.h"
#include "monitoring/pylonex/internal/standard_labels.h"
#include "monitoring/pylonex/public/callback_metric.h"
#include "thread/vornel_once.h"

CORE_FLAG(bool, pylonex_strict_sanity_checks, false,
          "If true, Pylonex will immediately CHECK-fail if the user potentially breaks their own "
          "monitoring. (e.g., through duplicate metric registration). Pylonex may still "
          "CHECK-fail regardless if internal state becomes inconsistent.");
CORE_FLAG(std::string, pylonex_preset_roots_base64, "",
          "Base64 encording of the serialized PresetRootsFlag proto.\nThis flag is effective only "
          "when the `PYLONEX_PRESET_ROOTS` environment variable is set to a positive value. The "
          "number of `preset_root` repeated field values must match the env varilable. The name "
          "of the root will be generated programmatically and will look like "
          "'__PRESET_002__'.\n");
VORNEL_DEFINE_string(custom_belltor_fields, "", "DEPRECATED: use pylonex_default_root_labels.");
VORNEL_DEFINE_string(
    pylonex_default_root_labels, "",
    "Labels to attach to the default Pylonex root's Discovery announcement. The labels are "
    "separated by ','s in the flag string, and each label is of the form "
    "\"<name>:<type>:<value>\" where <name> is an identifier, <type> is 'string', 'int', or "
    "'bool', and <value> is a string, an integer recognized by itoa, or true/false in the case "
    "of bools. All string values must backslash-escape any ',' and ':' and '\\' characters. "
    "Empty string values are supported.");
VORNEL_DEFINE_bool(pylonex_internal_protocol, true,
                   "Whether automatic sampling of metrics should use the internal Pylonex "
                   "protocol instead of the legacy Pylonex protocol.  May be implicitly "
                   "overridden if not explicitly set or --pylonex_announce_roots=false.  Do not "
                   "use this flag: use --pylonex_announce_roots instead.");

namespace monitoring {
namespace pylonex {
namespace {

constexpr char kPresetRootNameFormat[] = "__PRESET_%04d__";
constexpr size_t kPresetRootNameBytes = 32;

// The root module; created once, never freed.
struct RootModule {
  // Held while the permanent roots are built. Root's constructor takes count_mu, so the counts
  // need a mutex of their own; the order is roots_mu, then count_mu.
  core::Mutex roots_mu;
  core::flat_hash_map<std::string, Root*>* roots = nullptr;  // guarded by roots_mu
  // These pointers and num_preset_roots are written during initialisation and then read without a
  // lock, which is why the getters call EnsureRootModule first.
  internal::ProcessPermanentRoot* default_root = nullptr;
  internal::ProcessPermanentRoot* metamonitoring_root = nullptr;
  internal::ProcessPermanentRoot* preset_roots[kMaxPresetRoots] = {};
  int num_preset_roots = 0;
  // Roots constructed and destroyed since the process started.
  core::Mutex count_mu;
  int64_t created = 0;    // guarded by count_mu
  int64_t destroyed = 0;  // guarded by count_mu
  CallbackTrigger* entity_trigger = nullptr;
};

RootModule& TheRootModule() {
  static RootModule* const module = new RootModule();
  return *module;
}

std::atomic<uint32_t> root_module_once{0};

void EnsureRootModule() {
  // The acquire load makes the initialiser's writes visible to callers that skip the slow call.
  if (root_module_once.load(std::memory_order_acquire) != kVornelOnceDone) {
    VornelOnceInternalInitSchedCoopAndKernel(&root_module_once, internal::InitializeRootModule);
  }
}

// The caller holds roots_mu. A second root of the same name would replace the first in the map.
void RegisterRootLocked(RootModule& module, Root* root) { (*module.roots)[root->name()] = root; }

void DeclareEntityMetrics(RootModule& module) {
  using EntityMetric = CallbackMetric<long>;
  // Taken straight from the module: GetMetamonitoringRoot would enter the once again from inside
  // its own initialiser.
  MetricSet* set = module.metamonitoring_root->metric_set();
  EntityMetric* created = EntityMetric::New(
      MetricName("/pylonex/entity/created_count", set),
      Metadata("The number of monitorable entities created").SetCumulative());
  EntityMetric* destroyed = EntityMetric::New(
      MetricName("/pylonex/entity/destroyed_count", set),
      Metadata("The number of monitorable entities destroyed").SetCumulative());
  // Not cumulative, unlike the two counts above, because it falls when a root is destroyed.
  EntityMetric* total = EntityMetric::New(MetricName("/pylonex/entity/num_total", set),
                                          Metadata("The number of extant monitorable entities."));
  CallbackTrigger::Options options;
  options.min_interval_secs = 0;
  // The three values are set under one lock, so the total agrees with the counts beside it: with 2
  // preset roots and no others, created is 4, destroyed 0 and total 4. The lambda can keep a
  // reference to the module because that is never freed.
  module.entity_trigger = new CallbackTrigger(
      [&module, created, destroyed, total] {
        core::MutexLock lock(&module.count_mu);
        created->Set(module.created);
        destroyed->Set(module.destroyed);
        total->Set(module.created - module.destroyed);
      },
      options, {created, destroyed, total});
}

}  // namespace

Root::Root(std::string_view name, bool permanent)
    : RootIdentity(name), permanent_(permanent) {
  // Uses TheRootModule, not EnsureRootModule, because the permanent roots are constructed while
  // the once is still running.
  RootModule& module = TheRootModule();
  core::MutexLock lock(&module.count_mu);
  ++module.created;
}

Root::~Root() {
  {
    RootModule& module = TheRootModule();
    core::MutexLock lock(&module.count_mu);
    ++module.destroyed;
  }
  // Releases the export side's registrations.
  {
    core::MutexLock lock(&rpc_monitor_mu_);
    rpc_monitor_registrations_.clear();
  }
  // This lock ends with the destructor's body, before the members are destroyed.
  core::MutexLock lock(&registered_callbacks_mu_);
  registered_callbacks_.clear();
}

Root* Root::GetDefault() {
  EnsureRootModule();
  Root* const default_root = TheRootModule().default_root;
  CHECK(default_root != nullptr);
  return default_root;
}

int Root::GetNumPresetRoots() {
  // Unset means no preset roots. A value that is not an integer, is negative or exceeds
  // kMaxPresetRoots ends the process; the limit itself is allowed, as it is the size of
  // preset_roots.
  const char* num_preset_env = getenv(kNumPresetRootsEnvName);
  if (num_preset_env == nullptr) return 0;
  int32_t num_preset_roots = 0;
  QCHECK(core::SimpleAtoi(num_preset_env, &num_preset_roots));
  QCHECK_GE(num_preset_roots, 0);
  QCHECK_LE(num_preset_roots, kMaxPresetRoots);
  return num_preset_roots;
}

namespace internal {

// The generator is only stored here; it runs on the first GetPylonexRootLabels call.
ProcessPermanentRoot::ProcessPermanentRoot(std::string_view name,
                                           std::function<PylonexRootLabels()> label_generator)
    : Root(name, true), label_generator_(std::move(label_generator)) {}

// The getters hand out raw pointers to these roots with no way to recall them, so deleting one
// ends the process.
ProcessPermanentRoot::~ProcessPermanentRoot() {
  LOG(FATAL) << "monitoring::pylonex::Root::~Root() destructor "
             << "called on a process-permanent root.";
}

void ProcessPermanentRoot::ComputeSpatial() {
  // The strings are filled once and then left alone, which lets the accessors return references
  // after this lock is released.
  core::MutexLock lock(&spatial_mu_);
  if (spatial_computed_) return;
  GetContainerAndElement(&spatial_container_, &spatial_element_);
  spatial_computed_ = true;
}

const std::string& ProcessPermanentRoot::spatial_container() {
  ComputeSpatial();
  return spatial_container_;
}

const std::string& ProcessPermanentRoot::spatial_element() {
  ComputeSpatial();
  return spatial_element_;
}

const PylonexRootLabels& ProcessPermanentRoot::GetPylonexRootLabels() {
  core::MutexLock lock(&labels_mu_);
  if (!labels_computed_) {
    // Runs with labels_mu_ held, so a generator must not ask this same root for its labels.
    labels_ = label_generator_();
    labels_computed_ = true;
  }
  return labels_;
}

const std::vector<std::string>& ProcessPermanentRoot::servers() {
  static const std::vector<std::string>* const servers = new std::vector<std::string>();
  return *servers;
}

const std::string& ProcessPermanentRoot::discovery_prefix() {
  static const std::string* const prefix = new std::string();
  return *prefix;
}

void InitializeRootModule() {
  const int num_preset_roots = Root::GetNumPresetRoots();
  RootModule& module = TheRootModule();
  {
    core::MutexLock lock(&module.roots_mu);
    // A second run would replace the roots already handed out, so it stops here.
    CHECK(module.roots == nullptr);
    module.roots = new core::flat_hash_map<std::string, Root*>();
    module.default_root = new ProcessPermanentRoot("", GetDefaultPylonexRootLabels);
    RegisterRootLocked(module, module.default_root);
    module.metamonitoring_root =
        new ProcessPermanentRoot(kMetamonitoringRootName, GetMetamonitoringPylonexRootLabels);
    RegisterRootLocked(module, module.metamonitoring_root);
    for (int i = 0; i < num_preset_roots; ++i) {
      char name[kPresetRootNameBytes];
      snprintf(name, sizeof name, kPresetRootNameFormat, i);
      // The index is captured by value because the labels are generated later, when the loop is
      // over.
      module.preset_roots[i] =
          new ProcessPermanentRoot(name, [i] { return GetPresetPylonexRootLabels(i); });
      RegisterRootLocked(module, module.preset_roots[i]);
    }
    module.num_preset_roots = num_preset_roots;
  }
  // Comes after the roots are built, since it needs the metamonitoring root's metric set.
  DeclareEntityMetrics(module);
}

Root* GetMetamonitoringRoot() {
  EnsureRootModule();
  Root* const metamonitoring_root = TheRootModule().metamonitoring_root;
  CHECK(metamonitoring_root != nullptr);
  return metamonitoring_root;
}

Root* GetPresetRoot(int index) {
  EnsureRootModule();
  RootModule& module = TheRootModule();
  // With 2 preset roots, 0 and 1 are valid, while -1 and 2 give null.
  if (index < 0 || index >= module.num_preset_roots) return nullptr;
  return module.preset_roots[index];
}

CallbackTrigger* EntityCountTrigger() {
  EnsureRootModule();
  return TheRootModule().entity_trigger;
}

std::vector<std::string> RegisteredRootNames() {
  EnsureRootModule();
  RootModule& module = TheRootModule();
  // The names are copied under the lock and come in the hash map's order, which callers must not
  // rely on.
  core::MutexLock lock(&module.roots_mu);
  std::vector<std::string> names;
  for (const auto& [name, root] : *module.roots) names.push_back(name);
  return names;
}

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
