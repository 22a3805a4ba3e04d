/*
 * Connects host-name parsing to the node agent through one published hook pointer.
 * MaybeInitUserspaceMonitor runs as a module initializer and stores the hook only after its checks
 * pass, so GetMonitorHook returns null until then. The hook calls Log, which builds an Entry on
 * the caller's thread; LogAsync later turns that Entry into a message on the queue. The last name
 * and stack carry over from one report to the next, under mu_.
 */
#include "production/machine_locality/lib/userspace_monitor.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <utility>

#include "base/build_data.h"
#include "base/init_vornel_flags.h"
#include "base/vornel_initializer.h"
#include "core/debugging/leak_check.h"
#include "core/debugging/stacktrace.h"
#include "core/flags/flag.h"
#include "core/log/log.h"
#include "core/strings/str_format.h"
#include "core/time/clock.h"
#include "file/base/path.h"
#include "msg/timestamp.h"
#include "production/machine_locality/lib/hostname_usage.msg.h"
#include "tesk/teskletlib/teskletinfo.h"
#include "thread/managed_queue.h"
#include "thread/thread_manager.h"
#include "util/os/core/image_info.h"
#include "util/symbolize/symbol_map.h"
#include "util/time/protoutil.h"

namespace production {
namespace machine_locality {
namespace {

constexpr char kQueueName[] = "prodhostname_userspace_monitor";
constexpr int32_t kQueueMaxRunning = 1;
constexpr int32_t kQueueMaxQueued = 10;
constexpr int kMaxStackFrames = 12;
constexpr int kSkippedStackFrames = 2;

std::atomic<Callback1<std::string_view>*> monitor_hook{nullptr};

// A local static is initialized once even when several threads arrive together, so all reports
// share one queue and its limits. The pointer is never deleted.
thread::ManagedQueue* Queue() {
  static thread::ManagedQueue* const queue = [] {
    thread::ManagedQueueOptions options;
    options.max_running = kQueueMaxRunning;
    options.max_queued = kQueueMaxQueued;
    return thread::DefaultManager()->NewQueue(kQueueName, options);
  }();
  return queue;
}

// Installation messages: verbose level 0, none with --silent_init.
void Say(const std::string& text) {
  if (!core::GetFlag(FLAGS_silent_init)) VLOG(0) << text;
}

}  // namespace

Callback1<std::string_view>* GetMonitorHook() {
  // Pairs with the release store in MaybeInitUserspaceMonitor: a thread that sees the pointer also
  // sees the finished monitor behind it.
  return monitor_hook.load(std::memory_order_acquire);
}

ProdHostnameUserspaceMonitor::ProdHostnameUserspaceMonitor(
    int fd, std::unique_ptr<tesk::UserspaceMonitorLimit> limit)
    : fd_(fd), limit_(std::move(limit)) {}

void ProdHostnameUserspaceMonitor::Log(std::string_view hostname) {
  // Checked before the stack is captured, so a parse costs little while the agent has reports
  // switched off.
  if (limit_->GetLimit() < 1) return;
  thread::ManagedQueue* queue = Queue();
  Entry entry;
  // The name is copied because the view's memory may be gone by the time the queue runs the
  // report.
  entry.hostname = std::string(hostname);
  void* pcs[kMaxStackFrames];
  const int depth = core::GetStackTrace(pcs, kMaxStackFrames, kSkippedStackFrames);
  entry.stack.assign(pcs, pcs + depth);
  // Capturing a bare this works only because the installed monitor is never deleted.
  queue->TrySchedule([this, entry = std::move(entry)] { LogAsync(entry); });
}

void ProdHostnameUserspaceMonitor::LogAsync(const Entry& entry) {
  core::MutexLock lock(&mu_);
  // The agent may have lowered the limit while the entry waited in the queue.
  if (limit_->GetLimit() < 1) return;
  // Only the entry handled just before is compared: A, A, B, A leads to three reports, A, B and A.
  if (entry.hostname == last_hostname_ && entry.stack == last_stack_) return;

  tesk::UserspaceData data;
  data.set_task_handle(tesk::TeskletInfo::TaskHandle());
  ProdHostnameUsage usage;
  usage.set_parsing_hostname(entry.hostname);
  msg::Timestamp now;
  if (util_time::EncodeVornelApiProto(core::Now(), &now).ok()) {
    usage.mutable_timestamp()->set_seconds(now.seconds());
    usage.mutable_timestamp()->set_nanos(now.nanos());
    usage.set_stack_trace(internal::FormatStackTrace(entry.stack));
    const util_os_core::InitialLinkerBuildId* const* ids =
        util_os_core::SignalSafeInitialLinkerBuildIDs();
    if (ids != nullptr && ids[0] != nullptr && ids[0]->build_id != nullptr) {
      usage.set_build_id(ids[0]->build_id);
    }
    const std::string_view target = BuildData::TargetName();
    if (!target.empty()) usage.set_target_name(target);
    if (!entry.stack.empty()) {
      usage.set_symbolize_url(util_os_core::GetSymbolizeURL(
          entry.stack.data(), static_cast<int32_t>(entry.stack.size())));
    }
    usage.SerializeToString(data.mutable_payload());
  }

  const std::string socket_path = tesk::ProdHostnameSocketPath();
  const core::Status trusted = tesk::UserspaceMonitorUtils::SocketPathIsTrusted(socket_path);
  if (!trusted.ok()) {
    VLOG(0) << "Dropped a ProdHostname usage report: " << trusted;
  } else {
    const core::Status sent = tesk::UserspaceMonitorUtils::SendMessage(fd_, data, socket_path);
    if (!sent.ok()) VLOG(0) << "Unable to send log message to Tesklet: " << sent;
  }
  // Recorded even when the report was dropped or the send failed, so an identical entry right
  // after it is not tried again.
  last_hostname_ = entry.hostname;
  last_stack_ = entry.stack;
}

void MaybeInitUserspaceMonitor() {
  if (!tesk::TeskletInfo::RunningUnderTesklet()) {
    Say("Not running under a Tesklet, disabling ProdHostname userspace monitoring.");
    return;
  }
  core::StatusOr<std::unique_ptr<tesk::UserspaceMonitorLimit>> limit =
      tesk::UserspaceMonitorLimit::Create(
          file::JoinPath(tesk::UserspaceMonitorDirPath(), tesk::kProdHostnameInfoFile));
  if (!limit.ok()) {
    Say("Unable to read the ProdHostname userspace monitor limit: " + limit.status().ToString());
    return;
  }
  // Installation is attempted once, so a limit below 1 here keeps reporting off for the whole
  // process, even if the agent raises it later.
  if ((*limit)->GetLimit() < 1) {
    Say("ProdHostname userspace monitoring disabled!");
    return;
  }
  const core::Status trusted =
      tesk::UserspaceMonitorUtils::SocketPathIsTrusted(tesk::ProdHostnameSocketPath());
  if (!trusted.ok()) {
    Say("Not reporting ProdHostname usage to an untrusted socket: " + trusted.ToString());
    return;
  }
  // Opened after the other checks, so their early returns have no descriptor to close.
  core::StatusOr<int> fd = tesk::UserspaceMonitorUtils::OpenSocket();
  if (!fd.ok()) {
    Say(fd.status().ToString());
    return;
  }
  auto* monitor = new ProdHostnameUserspaceMonitor(*fd, *std::move(limit));
  Callback1<std::string_view>* hook =
      util::functional::ToCallback([monitor](std::string_view name) { monitor->Log(name); });
  core::DoIgnoreLeak(monitor);
  core::DoIgnoreLeak(hook);
  // Stored last, since other threads may call the hook as soon as they can see it.
  monitor_hook.store(hook, std::memory_order_release);
  Say("ProdHostname userspace monitoring enabled!");
}

namespace internal {

std::string FormatStackTrace(const std::vector<void*>& stack) {
  std::string text;
  for (void* pc : stack) {
    const auto address = reinterpret_cast<uint64_t>(pc);
    // A return address points just past its call, which may already be the next function. For a
    // call occupying 0x1000 to 0x1004 the return address is 0x1005, and the lookup uses 0x1004,
    // still inside the call.
    std::string symbol = util::SymbolMap::GetCached()->GetDemangledSymbolAtPosition(address - 1);
    if (symbol.empty()) symbol = "(unknown)";
    if (!text.empty()) text += '\n';
    text += core::StrFormat("0x%08" PRIx64 ": %s", address, symbol);
  }
  return text;
}

}  // namespace internal

}  // namespace machine_locality
}  // namespace production

REGISTER_MODULE_INITIALIZER(prodhostname_userspace_monitor,
                            { production::machine_locality::MaybeInitUserspaceMonitor(); });
