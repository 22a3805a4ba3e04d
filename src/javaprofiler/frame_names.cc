#include "javaprofiler/frame_names.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/synchronization/mutex.h"
#include "util/java/modified_utf8.h"

namespace vornel {
namespace javaprofiler {
namespace {

// Each limits one report to once per process; a race may report twice, which is harmless.
bool line_number_warning_given = false;
bool method_name_problem_reported = false;

void Release(jvmtiEnv* jvmti, void* memory) {
  if (memory == nullptr) return;
  const jvmtiError error = jvmti->Deallocate(static_cast<unsigned char*>(memory));
  if (error != JVMTI_ERROR_NONE) LOG(INFO) << "JVMTI error " << error;
}

void SetPlaceholders(std::string* file_name, std::string* class_name) {
  *file_name = "UnknownFile";
  *class_name = "UnknownClass";
}

// Removes the run of characters of `set` that starts at `at`.
// The end of the run of characters of `set` that starts at `at`.
size_t RunEnd(const std::string& text, size_t at, std::string_view set) {
  size_t end = at;
  while (end < text.size() && set.find(text[end]) != std::string_view::npos) ++end;
  return end;
}

void EraseRun(std::string* text, size_t at, std::string_view set) {
  text->erase(at, RunEnd(*text, at, set) - at);
}

// The names of a method kept while its class was loaded.
struct KeptMethod {
  std::string file_name;
  std::string class_name;
  std::string method_name;
  std::string signature;
  std::vector<jvmtiLineNumberEntry> lines;
};

// Kept methods by id, and their ids in the order they were kept: once kMaxKeptMethods are, the
// oldest makes room for each new one (an id stays invalid once its class is gone, and the
// profiles hold the latest ticks). An entry is read under the lock only.
struct KeptMethods {
  core::Mutex mutex;
  core::flat_hash_map<jmethodID, std::unique_ptr<KeptMethod>> methods;
  std::deque<jmethodID> order;
};

KeptMethods& Kept() {
  static KeptMethods* kept = new KeptMethods;
  return *kept;
}

// The line of `bci` in a line table of `count` entries; -1 when there is none.
int32_t LineInTable(const jvmtiLineNumberEntry* table, jint count, int64_t bci) {
  int32_t line = -1;
  if (count == 1 || (count > 1 && bci == 0)) {
    line = table[0].line_number;
  } else if (count > 1) {
    bool found = false;
    for (jint i = 1; i < count; ++i) {
      if (table[i - 1].start_location <= bci && bci < table[i].start_location) {
        line = table[i - 1].line_number;
        found = true;
        break;
      }
    }
    if (!found && bci >= table[count - 1].start_location) line = table[count - 1].line_number;
  }
  return line;
}

// The kept names of `method` (and, when `line` is not null, the line of `bci` in its kept table);
// false when none are kept.
bool CopyKept(jmethodID method, int64_t bci, std::string* file_name, std::string* class_name,
              std::string* method_name, std::string* signature, int32_t* line) {
  KeptMethods& kept = Kept();
  core::MutexLock lock(&kept.mutex);
  auto it = kept.methods.find(method);
  if (it == kept.methods.end()) return false;
  const KeptMethod& names = *it->second;
  if (file_name != nullptr) *file_name = names.file_name;
  if (class_name != nullptr) *class_name = names.class_name;
  if (method_name != nullptr) *method_name = names.method_name;
  if (signature != nullptr) *signature = names.signature;
  if (line != nullptr) {
    *line = bci < 0 ? -1
                    : LineInTable(names.lines.data(), static_cast<jint>(names.lines.size()), bci);
  }
  return true;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";
constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

}  // namespace

int32_t GetLineNumber(jvmtiEnv* jvmti, jmethodID method, int64_t bci) {
  if (bci < 0 || jvmti == nullptr) return -1;
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  const jvmtiError error = jvmti->GetLineNumberTable(method, &count, &table);
  if (error != JVMTI_ERROR_NONE) {
    if (error == JVMTI_ERROR_INVALID_METHODID) {
      int32_t line = -1;
      CopyKept(method, bci, nullptr, nullptr, nullptr, nullptr, &line);
      return line;
    }
    if (error == JVMTI_ERROR_ABSENT_INFORMATION && !line_number_warning_given) {
      LOG(INFO) << "No line number information was found in your bytecode. Some monitoring "
                   "interfaces may report -1 for line numbers.";
      line_number_warning_given = true;
    }
    return -1;
  }
  const int32_t line = LineInTable(table, count, bci);
  Release(jvmti, table);
  return line;
}

size_t KeepMethodNames(jvmtiEnv* jvmti, jclass klass) {
  jint count = 0;
  jmethodID* ids = nullptr;
  if (jvmti == nullptr || jvmti->GetClassMethods(klass, &count, &ids) != JVMTI_ERROR_NONE) return 0;
  std::vector<std::pair<jmethodID, std::unique_ptr<KeptMethod>>> names;
  for (jint i = 0; i < count; ++i) {
    auto kept = std::make_unique<KeptMethod>();
    GetStackFrameElements(jvmti, JVMPI_CallFrame{-1, ids[i]}, klass, &kept->file_name,
                          &kept->class_name, &kept->method_name, &kept->signature, nullptr);
    jint lines = 0;
    jvmtiLineNumberEntry* table = nullptr;
    if (jvmti->GetLineNumberTable(ids[i], &lines, &table) == JVMTI_ERROR_NONE) {
      kept->lines.assign(table, table + lines);
      Release(jvmti, table);
    }
    names.emplace_back(ids[i], std::move(kept));
  }
  Release(jvmti, ids);
  KeptMethods& kept = Kept();
  core::MutexLock lock(&kept.mutex);
  size_t added = 0;
  for (auto& [id, method] : names) {
    if (!kept.methods.try_emplace(id, std::move(method)).second) continue;
    kept.order.push_back(id);
    ++added;
    if (kept.methods.size() > kMaxKeptMethods) {
      kept.methods.erase(kept.order.front());
      kept.order.pop_front();
    }
  }
  return added;
}

bool GetStackFrameElements(JNIEnv* jni, jvmtiEnv* jvmti, const JVMPI_CallFrame& frame,
                           std::string* file_name, std::string* class_name,
                           std::string* method_name, std::string* signature, int* line) {
  if (jvmti == nullptr) {
    return GetStackFrameElements(nullptr, frame, nullptr, file_name, class_name, method_name,
                                 signature, line);
  }
  jclass declaring_class = nullptr;
  const jvmtiError error = jvmti->GetMethodDeclaringClass(frame.method_id, &declaring_class);
  if (error != JVMTI_ERROR_NONE) {
    // A class unloaded since: its names, if they were kept.
    if (error == JVMTI_ERROR_INVALID_METHODID) {
      int32_t kept_line = -1;
      if (CopyKept(frame.method_id, frame.lineno, file_name, class_name, method_name, signature,
                   line != nullptr ? &kept_line : nullptr)) {
        if (line != nullptr) *line = kept_line;
        return true;
      }
    }
    SetPlaceholders(file_name, class_name);
    FillMethodSignatureAndLine(jvmti, frame, method_name, signature, line);
    return true;
  }
  const bool result = GetStackFrameElements(jvmti, frame, declaring_class, file_name, class_name,
                                            method_name, signature, line);
  jni->DeleteLocalRef(declaring_class);
  return result;
}

bool GetStackFrameElements(jvmtiEnv* jvmti, const JVMPI_CallFrame& frame, jclass declaring_class,
                           std::string* file_name, std::string* class_name,
                           std::string* method_name, std::string* signature, int* line) {
  if (jvmti == nullptr) {
    SetPlaceholders(file_name, class_name);
    *method_name = "UnknownMethod";
    signature->clear();
    if (line != nullptr) *line = 0;
    return false;
  }
  char* source = nullptr;
  // JVMTI names things in modified UTF-8; the profiles and reports take standard UTF-8.
  if (jvmti->GetSourceFileName(declaring_class, &source) == JVMTI_ERROR_NONE) {
    *file_name = util::java::ModifiedUtf8ToUtf8(source);
  } else {
    *file_name = "UnknownFile";
    source = nullptr;
  }
  char* class_signature = nullptr;
  if (jvmti->GetClassSignature(declaring_class, &class_signature, nullptr) == JVMTI_ERROR_NONE) {
    std::string name = util::java::ModifiedUtf8ToUtf8(class_signature);
    if (name.size() >= 3) {
      name = name.substr(1, name.size() - 2);
      FixPath(&name);
    }
    *class_name = std::move(name);
  } else {
    *class_name = "UnknownClass";
    class_signature = nullptr;
  }
  Release(jvmti, source);
  Release(jvmti, class_signature);
  FillMethodSignatureAndLine(jvmti, frame, method_name, signature, line);
  return true;
}

void FillMethodSignatureAndLine(jvmtiEnv* jvmti, const JVMPI_CallFrame& frame,
                                std::string* method_name, std::string* signature, int* line) {
  char* name = nullptr;
  char* descriptor = nullptr;
  const jvmtiError error = jvmti->GetMethodName(frame.method_id, &name, &descriptor, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    // At the VM's end (a program's daemon threads still calling in) every call fails so.
    if (!method_name_problem_reported && error != JVMTI_ERROR_WRONG_PHASE) {
      method_name_problem_reported = true;
      if (error == JVMTI_ERROR_INVALID_METHODID) {
        LOG(INFO) << "One of your monitoring interfaces is having trouble resolving its stack "
                     "traces. GetMethodName on a jmethodID "
                  << static_cast<const void*>(frame.method_id)
                  << " involved in a stack trace resulted in an INVALID_METHODID error which "
                     "usually indicates its declaring class has been unloaded.";
      } else {
        LOG(ERROR) << "Unexpected JVMTI error " << error << " in GetMethodName";
      }
    }
    *method_name = error == JVMTI_ERROR_INVALID_METHODID ? "UnknownMethodID" : "UnknownMethod";
    signature->clear();
  } else {
    *method_name = util::java::ModifiedUtf8ToUtf8(name);
    *signature = util::java::ModifiedUtf8ToUtf8(descriptor);
    Release(jvmti, name);
    Release(jvmti, descriptor);
  }
  if (line != nullptr) *line = GetLineNumber(jvmti, frame.method_id, frame.lineno);
}

void SimplifyFunctionName(std::string* name) {
  for (size_t at = name->find("$$"); at != std::string::npos; at = name->find("$$", at)) {
    at += 2;
    // Only a run that is a whole part of a class name is a generated hash ("$$5e1a2b3c.",
    // "$$1a2b3c4d$$"). One that a letter goes on from starts a word ("$$anonfun$", "$$anon$" of
    // Scala's classes); one that ends a method's name or a part that a single "$" follows is a
    // word too: Scala names a private member that a closure reaches after its owner, "Acc$$add"
    // or "Acc$$add$1".
    const size_t end = RunEnd(*name, at, kLowerHexDigits);
    bool word_goes_on = false;
    if (end < name->size()) {
      const char next = (*name)[end];
      word_goes_on = std::isalpha(static_cast<unsigned char>(next)) != 0 || next == '_' ||
                     next == '(' ||
                     (next == '$' && (end + 1 == name->size() || (*name)[end + 1] != '$'));
    }
    if (!word_goes_on) name->erase(at, end - at);
  }
  constexpr std::string_view kLambda = "$$Lambda$";
  if (const size_t at = name->find(kLambda); at != std::string::npos) {
    const size_t first = at + kLambda.size();
    const size_t i = RunEnd(*name, first, kDigits);
    if (i > first && i < name->size() && (*name)[i] == '.') {
      // The suffix after the dot is a number, or a hidden class's address ("0x" and hex digits),
      // which changes from run to run.
      size_t second = i + 1;
      std::string_view suffix_digits = kDigits;
      if (name->compare(second, 2, "0x") == 0) {
        second += 2;
        suffix_digits = kHexDigits;
      }
      const size_t j = RunEnd(*name, second, suffix_digits);
      if (j > second) name->erase(first, j - first);
    }
  }
  for (std::string_view prefix :
       {"sun.reflect.GeneratedConstructorAccessor", "sun.reflect.GeneratedMethodAccessor",
        "sun.reflect.GeneratedSerializationConstructorAccessor",
        "jdk.internal.reflect.GeneratedConstructorAccessor",
        "jdk.internal.reflect.GeneratedMethodAccessor",
        "jdk.internal.reflect.GeneratedSerializationConstructorAccessor"}) {
    for (size_t at = name->find(prefix); at != std::string::npos; at = name->find(prefix, at)) {
      at += prefix.size();
      EraseRun(name, at, kDigits);
    }
  }
}

void FixPath(std::string* path) { std::replace(path->begin(), path->end(), '/', '.'); }

namespace {

// Method types nest only in malformed descriptors (a parameter or a return type that is itself a
// method type); one nested deeper than this reads as a bad character, so that the recursion stays
// well within a thread's stack.
constexpr int kMaxMethodTypeDepth = 32;

std::string ParseFieldTypeAtDepth(const char* text, int length, int* position, int depth);
std::string ParseMethodTypeAtDepth(const char* text, int length, int* position, int depth);

// A field type other than an array at `*position`, inside `depth` method types.
std::string ParseElementType(const char* text, int length, int* position, int depth) {
  if (*position >= length) return "<error: end of buffer reached>";
  const char c = text[*position];
  const char* primitive = nullptr;
  switch (c) {
    case 'B': primitive = "byte"; break;
    case 'C': primitive = "char"; break;
    case 'D': primitive = "double"; break;
    case 'F': primitive = "float"; break;
    case 'I': primitive = "int"; break;
    case 'J': primitive = "long"; break;
    case 'S': primitive = "short"; break;
    case 'V': primitive = "void"; break;
    case 'Z': primitive = "boolean"; break;
    default: break;
  }
  if (primitive != nullptr) {
    ++*position;
    return primitive;
  }
  if (c == 'L') {
    const int start = *position + 1;
    for (int i = start; i < length; ++i) {
      if (text[i] == ';') {
        *position = i + 1;
        return std::string(text + start, i - start);
      }
    }
    *position = length;
    return "<error: end of string reached>";
  }
  if (c == '(' && depth < kMaxMethodTypeDepth) {
    std::string parameters = ParseMethodTypeAtDepth(text, length, position, depth);
    if (parameters.empty() || parameters.back() != ')') return parameters;
    return ParseFieldTypeAtDepth(text, length, position, depth + 1) + " " + parameters;
  }
  ++*position;
  return c == '(' ? "<error: nested too deep>" : "<error: unknown type>";
}

std::string ParseFieldTypeAtDepth(const char* text, int length, int* position, int depth) {
  // Array dimensions are counted, not recursed into: malformed text may hold thousands.
  int dimensions = 0;
  while (*position < length && text[*position] == '[') {
    ++*position;
    ++dimensions;
  }
  std::string type = ParseElementType(text, length, position, depth);
  for (int i = 0; i < dimensions; ++i) type += "[]";
  return type;
}

std::string ParseMethodTypeAtDepth(const char* text, int length, int* position, int depth) {
  if (*position >= length || text[*position] != '(') return "";
  ++*position;
  std::string result = "(";
  while (*position < length) {
    if (text[*position] == ')') {
      ++*position;
      result += ')';
      return result;
    }
    result += ParseFieldTypeAtDepth(text, length, position, depth + 1);
    if (*position < length && text[*position] != ')') result += ", ";
  }
  result += " <Method Signature Error: no ')'>";
  return result;
}

}  // namespace

std::string ParseFieldType(const char* text, int length, int* position) {
  return ParseFieldTypeAtDepth(text, length, position, 0);
}

std::string ParseMethodTypeSignatureInternal(const char* text, int length, int* position) {
  if (text == nullptr || position == nullptr) return "";
  return ParseMethodTypeAtDepth(text, length, position, 0);
}

void PrettyPrintSignature(std::string* signature) {
  int position = 0;
  std::string result =
      ParseFieldType(signature->data(), static_cast<int>(signature->size()), &position);
  FixPath(&result);
  *signature = std::move(result);
}

void FixMethodParameters(std::string* signature) {
  if (signature == nullptr || signature->empty() || (*signature)[0] != '(') return;
  FixPath(signature);
  int position = 0;
  *signature = ParseMethodTypeSignatureInternal(signature->data(),
                                                static_cast<int>(signature->size()), &position);
}

}  // namespace javaprofiler
}  // namespace vornel
