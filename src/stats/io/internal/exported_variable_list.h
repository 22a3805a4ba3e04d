// Exported variables: named values a component publishes for the process's line-oriented text
// export. ExportedVariableList is the abstract base (a list may print one value or several): it
// owns the canonical name and the documentation text, and registers itself in the process-wide
// registry expvar::internal::GlobalState, which indexes the registered lists by full name and by
// base name. Nothing in this program reads the registry back; it only records.
//
// Lists are static objects or members, destroyed only by their own class, never deleted through
// this base (that traps). The owner calls Initialize to register and Destroy to unregister before
// the list is destroyed. The registry is thread-safe; a list's mutex belongs to its owner and
// guards the owner's value.
#ifndef STATS_IO_INTERNAL_EXPORTED_VARIABLE_LIST_H_
#define STATS_IO_INTERNAL_EXPORTED_VARIABLE_LIST_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "util/iobuffer/iobuffer.h"

VORNEL_DECLARE_bool(output_all_variables_with_same_name);
VORNEL_DECLARE_bool(expvar_retain_newlines_in_varz_output);

// Marks a documentation text as made for exported variables (the constructor strips the marker).
#define EV_DOC(text) "\001" text

class ExportedVariableList {
 public:
  // Canonicalises `name` and checks `doc` (a text made with EV_DOC, or empty); does not register.
  ExportedVariableList(std::string_view name, core::Mutex* mutex, const char* doc);
  ExportedVariableList(const ExportedVariableList&) = delete;
  ExportedVariableList& operator=(const ExportedVariableList&) = delete;
  virtual ~ExportedVariableList();

  // Lists are never deleted through this base.
  static void operator delete(void*) { __builtin_trap(); }

  // Writes the value(s).
  virtual void PrintMe(IOBuffer* out) = 0;

  // Registers the list.
  void Initialize();
  // Unregisters the list; fatal when it is not registered.
  void Destroy();

  // base{labels}suffix becomes basesuffix{labels}; any other name is returned unchanged.
  static std::string CanonicalizeName(std::string_view name);
  // Appends `text` in the export's quoting: nothing when empty; between double quotes when it
  // holds white space; double quotes dropped, and newlines too unless
  // --expvar_retain_newlines_in_varz_output (a dropped run holding a newline becomes one blank
  // when more text follows).
  static void PrintQuotedString(std::string_view text, IOBuffer* out);
  // As above; a null text prints "(null)".
  static void PrintQuotedString(const char* text, IOBuffer* out);

  const std::string& name() const { return name_; }
  const std::string& base_name() const { return base_name_; }
  const char* doc() const { return doc_; }
  int32_t id() const { return id_; }
  bool hidden() const { return hidden_; }
  core::Mutex* mutex() const { return mutex_; }

 private:
  core::Mutex* mutex_;
  const char* doc_ = nullptr;
  std::string name_;
  std::string base_name_;
  int32_t id_ = -1;
  bool hidden_;
};

#endif  // STATS_IO_INTERNAL_EXPORTED_VARIABLE_LIST_H_
