/*
 * Carries breakpoint traffic between native code and a Java hub client object, turning Java
 * exceptions into false or HubResult::kFail. Bind creates the Java object that the other calls
 * use. Updates leave in two steps: EnqueueBreakpointUpdate serializes and queues one, and
 * TransmitBreakpointUpdates later sends what is queued, possibly on another thread. In the other
 * direction, ListActiveBreakpoints fetches the hub's list and parses each element into a model.
 * Two flags, one for sends and one for registration and list calls, reduce a run of failures to a
 * line at its start and one at its end.
 */
#include "zuraradi/zuvo/debuglets/java/jni_bridge.h"

#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

JniBridge::~JniBridge() {
  if (hub_client_ != nullptr) jni()->DeleteGlobalRef(hub_client_);
}

bool JniBridge::Bind(ClassPathLookup*) {
  core::MutexLock lock(&mu_);
  if (is_shutdown_) {
    LOG(ERROR) << "Bind not allowed after Shutdown";
    return false;
  }
  JniLocalRef client = hub_client_factory_ ? hub_client_factory_() : nullptr;
  // A repeated Bind replaces the client. A global reference is never freed by itself, so the
  // earlier one is released here; if the new client then fails, the bridge is left with none.
  if (hub_client_ != nullptr) jni()->DeleteGlobalRef(hub_client_);
  // `client` is a local reference that ends with this call; the global one keeps the object alive
  // and may be used from other threads.
  hub_client_ = JniNewGlobalRef(client.get());
  if (hub_client_ == nullptr) {
    LOG(ERROR) << "Failed to instantiate HubClient Java class";
    return false;
  }
  return true;
}

void JniBridge::Shutdown() {
  jobject client;
  {
    core::MutexLock lock(&mu_);
    // From here on Bind returns before it touches `hub_client_`, so the copy taken next stays a
    // valid reference until the destructor runs.
    is_shutdown_ = true;
    client = hub_client_;
  }
  // Outside the mutex: the hub may finish a send in progress first, and that send's thread
  // takes the mutex when it returns.
  if (client != nullptr && jniproxy::HubClient() != nullptr) {
    jniproxy::HubClient()->shutdown(client);
  }
}

bool JniBridge::RegisterDebuggee(bool* is_enabled, const DebuggeeLabels& labels) {
  *is_enabled = false;
  JniLocalRef map = labels.Get();
  if (map == nullptr) {
    LOG(ERROR) << "Failed to create the Debuggee labels Java map.";
    return false;
  }
  ExceptionOr<jboolean> registered =
      jniproxy::HubClient()->registerDebuggee(hub_client_, map.get());
  if (registered.HasException()) {
    // Shares the flag of the list calls: if registration fails first, a list failure after it adds
    // no line.
    NoteListFailure(registered.GetException());
    return false;
  }
  *is_enabled = registered.GetData() != JNI_FALSE;
  // Success here does not end a run of failures; an answered list call does.
  return true;
}

namespace {

// Where element `index` of a list result came from, as its hub client names it, else its place.
std::string ListElementName(jobject result, jsize index, jsize count) {
  ExceptionOr<JniLocalRef> names =
      jniproxy::HubClient_ListActiveBreakpointsResult()->getSourceNames(result);
  if (!names.HasException() && names.GetData() != nullptr) {
    const std::vector<std::string> texts = JniToNativeStringArray(names.GetData().get());
    // The array of names may be shorter than the list or have empty entries, hence both checks.
    if (static_cast<size_t>(index) < texts.size() && !texts[static_cast<size_t>(index)].empty()) {
      return texts[static_cast<size_t>(index)];
    }
  }
  // With `index` 1 and `count` 3 this gives "element 2 of 3 in the list".
  return "element " + std::to_string(index + 1) + " of " + std::to_string(count) +
         " in the list";
}

}  // namespace

HubResult JniBridge::ListActiveBreakpoints(
    std::vector<std::unique_ptr<BreakpointModel>>* breakpoints) {
  // Cleared before the call, so the caller gets an empty list on kFail and kTimeout, not the
  // previous one.
  breakpoints->clear();
  ExceptionOr<JniLocalRef> result = jniproxy::HubClient()->listActiveBreakpoints(hub_client_);
  if (result.HasException()) {
    NoteListFailure(result.GetException());
    return HubResult::kFail;
  }
  // Noted before the timeout is looked at: a timeout is also an answer and ends a run of failures.
  NoteListAnswered();
  jniproxy::HubClient_ListActiveBreakpointsResultClass* reader =
      jniproxy::HubClient_ListActiveBreakpointsResult();
  ExceptionOr<jboolean> is_timeout = reader->getIsTimeout(result.GetData().get());
  if (is_timeout.HasException()) return HubResult::kFail;
  if (is_timeout.GetData()) return HubResult::kTimeout;
  ExceptionOr<std::string> format = reader->getFormat(result.GetData().get());
  if (format.HasException()) return HubResult::kFail;
  ExceptionOr<JniLocalRef> elements = reader->getActiveBreakpoints(result.GetData().get());
  if (elements.HasException()) return HubResult::kFail;

  JNIEnv* env = jni();
  const auto array = static_cast<jobjectArray>(elements.GetData().get());
  // GetArrayLength may not be given null, so a null array counts as an empty list.
  const jsize count = array == nullptr ? 0 : env->GetArrayLength(array);
  breakpoints->reserve(static_cast<size_t>(count));
  SerializedBreakpoint serialized;
  serialized.format = format.GetData();
  for (jsize i = 0; i < count; ++i) {
    {
      JniLocalRef element(env->GetObjectArrayElement(array, i));
      serialized.data = JniToNativeBlob(element.get());
    }
    // `serialized` is reused for the whole list: the format is common to its elements and just the
    // data changes. An element that cannot be used is skipped and the result stays kSuccess.
    std::unique_ptr<BreakpointModel> breakpoint = parser_(serialized);
    if (breakpoint == nullptr) {
      LOG(ERROR) << "Breakpoint could not be deserialized: "
                 << ListElementName(result.GetData().get(), i, count);
      continue;
    }
    if (breakpoint->id.empty()) {
      LOG(ERROR) << "Missing ID in breakpoint definition";
      continue;
    }
    breakpoints->push_back(std::move(breakpoint));
  }
  return HubResult::kSuccess;
}

void JniBridge::NoteListFailure(jobject exception) {
  if (list_failing_) return;
  list_failing_ = true;
  // toString is itself a Java call and can throw, so a fixed text stands in for the reason.
  ExceptionOr<std::string> reason = jniproxy::Object()->toString(exception);
  LOG(ERROR) << "Could not list the breakpoints of the hub ("
             << (reason.HasException() ? std::string("no reason given") : reason.GetData())
             << "); asking it again until it answers";
}

void JniBridge::NoteListAnswered() {
  if (!list_failing_) return;
  list_failing_ = false;
  LOG(INFO) << "The hub answers again: its breakpoints are listed";
}

void JniBridge::EnqueueBreakpointUpdate(std::unique_ptr<BreakpointModel> breakpoint) {
  auto item = std::make_unique<Queue::Item>();
  // Serialized before the mutex is taken, so a slow conversion does not hold up the transmitting
  // thread.
  item->message = std::make_unique<SerializedBreakpoint>(serializer_(*breakpoint));
  item->is_final = breakpoint->is_final_state;
  breakpoint.reset();
  core::MutexLock lock(&mu_);
  transmit_queue_.enqueue(std::move(item));
}

void JniBridge::TransmitBreakpointUpdates() {
  // Locked by hand because the mutex is given up around each send. It is held both when the loop
  // test fails and at the `break`, so the single Unlock at the end fits both exits.
  mu_.Lock();
  while (std::unique_ptr<Queue::Item> item = transmit_queue_.pop()) {
    jobject client = hub_client_;
    mu_.Unlock();
    const SerializedBreakpoint& message = *item->message;
    ExceptionOr<std::nullptr_t> sent =
        jniproxy::HubClient()->transmitBreakpointUpdate(client, message.format, message.id,
                                                        message.data);
    const bool failed = sent.HasException();
    // A send that keeps failing (an updates directory the program may not write, a full disk) is
    // retried; it is reported when it starts failing and when it works again, not at each retry.
    if (failed && !transmit_failing_) {
      LOG(ERROR) << "Could not write the update of breakpoint " << message.id
                 << " to the hub; trying again, " << Queue::kMaxAttempts
                 << " attempts at most for each update";
      sent.LogException();
    } else if (!failed && transmit_failing_) {
      LOG(INFO) << "Breakpoint updates are written to the hub again";
    }
    transmit_failing_ = failed;
    mu_.Lock();
    // The failed item goes to the back and the round ends. Without the `break`, a hub that refuses
    // everything would be called in a tight loop until the queued items had used up their
    // attempts.
    if (failed) {
      transmit_queue_.enqueue(std::move(item));
      break;
    }
  }
  mu_.Unlock();
}

bool JniBridge::HasPendingMessages() const {
  core::MutexLock lock(&mu_);
  return !transmit_queue_.empty();
}

bool JniBridge::RegisterBreakpointCanary(const std::string& breakpoint_id) {
  ExceptionOr<std::nullptr_t> result =
      jniproxy::HubClient()->registerBreakpointCanary(hub_client_, breakpoint_id);
  // Canary failures are logged on each call, with no flag to hold back repeats.
  result.LogException();
  return !result.HasException();
}

bool JniBridge::ApproveBreakpointCanary(const std::string& breakpoint_id) {
  ExceptionOr<std::nullptr_t> result =
      jniproxy::HubClient()->approveBreakpointCanary(hub_client_, breakpoint_id);
  result.LogException();
  return !result.HasException();
}

bool JniBridge::IsEnabled(bool* is_enabled) {
  ExceptionOr<jboolean> enabled = jniproxy::HubClient()->isEnabled(hub_client_);
  if (enabled.HasException()) {
    *is_enabled = false;
    return false;
  }
  *is_enabled = enabled.GetData() != JNI_FALSE;
  return true;
}

}  // namespace zuraradi::zuvo
